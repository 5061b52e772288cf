/*
 * Cuts a packet's text into values and tells whether a value is a number. splitPacketRanges()
 * finds the places of the values, and splitPacket() copies the text at those places. A number is
 * read in two steps: readPlainNumber() checks the spelling and rewrites it as plain ASCII, then
 * parsed() converts that. valueAsNumber() takes both steps, while isNumber() leaves out the second
 * where the digit count already settles the answer.
 */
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
    // What follows the last delimiter is a value too, even when empty: "1;2;;3" split at ";" gives
    // (0,1), (2,1), (4,0), (5,1), and "1;" gives (0,1), (2,0).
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

namespace
{

// A number's text checked by hand, into plain ASCII: a general parser would also take "nan",
// "inf", hex and group separators. This runs for every value of every packet.
struct PlainNumber {
    QVarLengthArray<char, 64> text;
    qsizetype digits = 0;
    bool exponent = false;
};

bool readPlainNumber(QStringView text, PlainNumber *number)
{
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    text = text.trimmed();
    QVarLengthArray<char, 64> &plain = number->text;
    qsizetype i = 0;
    // std::from_chars takes no plus sign in front of a number but does take one in an exponent, so
    // the leading plus is passed over without being copied.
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
    number->digits = takeDigits();
    // Both separators become ".", so "2,5" and "2.5" read alike, and "1,234" is 1.234.
    if (i < text.size() && (text[i] == u'.' || text[i] == u',')) {
        plain.append('.');
        ++i;
        number->digits += takeDigits();
    }
    // One digit on either side of the separator is enough: ".5" and "5." pass, "." does not.
    if (number->digits == 0)
        return false;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        number->exponent = true;
        plain.append('e');
        ++i;
        takeSign(true);
        if (takeDigits() == 0)
            return false;
    }
    // Text left over makes the whole value no number: "1.000,5" stops at the comma and is turned
    // down.
    return i == text.size();
}

double parsed(const PlainNumber &number)
{
    double value = std::numeric_limits<double>::quiet_NaN();
    const char *const end = number.text.constData() + number.text.size();
    const auto [stop, error] = std::from_chars(number.text.constData(), end, value);
    // Out of range either way (overflow or underflow) is no number.
    return error == std::errc() && stop == end && std::isfinite(value)
               ? value
               : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

double valueAsNumber(QStringView text)
{
    PlainNumber number;
    return readPlainNumber(text, &number) ? parsed(number)
                                          : std::numeric_limits<double>::quiet_NaN();
}

bool isNumber(QStringView text)
{
    PlainNumber number;
    if (!readPlainNumber(text, &number))
        return false;
    // Without a power of ten, 300 digits lie between 1e-300 and 1e300: well within a double.
    if (!number.exponent && number.digits <= 300)
        return true;
    return !std::isnan(parsed(number));
}

} // namespace nimbrel
