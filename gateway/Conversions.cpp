#include "gateway/Conversions.h"

#include <QLocale>

#include <cmath>

namespace nimbrel
{

void splitPacketRanges(QStringView packet, QStringView delimiter,
                       std::vector<std::pair<qsizetype, qsizetype>> *ranges)
{
    ranges->clear();
    if (packet.isEmpty())
        return;
    if (delimiter.isEmpty()) {
        ranges->emplace_back(0, packet.size());
        return;
    }
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = packet.indexOf(delimiter, from, Qt::CaseSensitive);
        if (at < 0)
            break;
        ranges->emplace_back(from, at - from);
        from = at + delimiter.size();
    }
    ranges->emplace_back(from, packet.size() - from);
}

void splitPacket(QStringView packet, QStringView delimiter, std::vector<QString> *values)
{
    std::vector<std::pair<qsizetype, qsizetype>> ranges;
    splitPacketRanges(packet, delimiter, &ranges);
    values->clear();
    for (const auto &[start, length] : ranges)
        values->push_back(packet.sliced(start, length).toString());
}

double valueAsNumber(QStringView text)
{
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    text = text.trimmed();
    // Checked by hand first: the locale's parser would also take "nan", "inf" and
    // group separators.
    QString plain;
    plain.reserve(text.size());
    qsizetype i = 0;
    const auto takeSign = [&] {
        if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            plain += text[i++];
    };
    const auto takeDigits = [&] {
        const qsizetype start = i;
        while (i < text.size() && isDigit(text[i]))
            plain += text[i++];
        return i - start;
    };
    takeSign();
    qsizetype digits = takeDigits();
    if (i < text.size() && (text[i] == QLatin1Char('.') || text[i] == QLatin1Char(','))) {
        plain += QLatin1Char('.');
        ++i;
        digits += takeDigits();
    }
    if (digits == 0)
        return notANumber;
    if (i < text.size() && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        plain += QLatin1Char('e');
        ++i;
        takeSign();
        if (takeDigits() == 0)
            return notANumber;
    }
    if (i != text.size())
        return notANumber;
    bool ok = false;
    const double value = QLocale::c().toDouble(plain, &ok);
    return ok && std::isfinite(value) ? value : notANumber;
}

} // namespace nimbrel
