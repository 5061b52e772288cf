#include "gateway/Conversions.h"

#include <QVarLengthArray>

#include <charconv>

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
    // Checked by hand first, into plain ASCII: a general parser would also take "nan",
    // "inf", hex and group separators. This runs for every value of every packet.
    QVarLengthArray<char, 64> plain;
    qsizetype i = 0;
    const auto takeSign = [&](bool keepPlus) {
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            if (text[i] == u'-' || keepPlus)
                plain.append(char(text[i].unicode()));
            ++i;
        }
    };
    const auto takeDigits = [&] {
        const qsizetype start = i;
        while (i < text.size() && isDigit(text[i]))
            plain.append(char(text[i++].unicode()));
        return i - start;
    };
    takeSign(false);
    qsizetype digits = takeDigits();
    if (i < text.size() && (text[i] == u'.' || text[i] == u',')) {
        plain.append('.');
        ++i;
        digits += takeDigits();
    }
    if (digits == 0)
        return notANumber;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        plain.append('e');
        ++i;
        takeSign(true);
        if (takeDigits() == 0)
            return notANumber;
    }
    if (i != text.size())
        return notANumber;
    double value = notANumber;
    const char *const end = plain.constData() + plain.size();
    const auto [stop, error] = std::from_chars(plain.constData(), end, value);
    // Out of range either way (overflow or underflow) is no number.
    return error == std::errc() && stop == end && std::isfinite(value) ? value : notANumber;
}

} // namespace nimbrel
