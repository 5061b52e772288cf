/*
 * Turns the texts of number settings into checked values. Each parser strips the blanks, lets
 * allDigits and digitsValue judge what is left, and on failure returns nullopt after setReason has
 * filled the caller's reason, if there is one. The reasons are sentence ends, to be put after a
 * setting's name. On success the reason is left untouched.
 */
#include "settings/SettingValues.h"

#include <limits>

namespace nimbrel
{

// The result is a view into the caller's text, so that text must outlive it. A text of blanks
// alone gives an empty view, as both loops stop where begin meets end.
QStringView stripBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

namespace
{

// True for an empty text: digitsValue tests for that itself, while timeOutMsFromText needs it for
// "5." and ".5".
bool allDigits(QStringView text)
{
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

// Plain decimal digits, at most max; nullopt when not digits or too large.
std::optional<qint64> digitsValue(QStringView digits, qint64 max)
{
    if (digits.isEmpty() || !allDigits(digits))
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : digits) {
        value = value * 10 + (c.unicode() - u'0');
        // Tested after each digit, so value is at most max before the next multiplication and
        // cannot overflow. With max 255, "256" goes 2, 25, 256 and fails; "007" gives 7.
        if (value > max)
            return std::nullopt;
    }
    return value;
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

constexpr qint64 kInt32Max = std::numeric_limits<qint32>::max();

} // namespace

std::optional<qint64> intervalMinutesFromText(const QString &text, QString *reason)
{
    const QStringView number = stripBlanks(text);
    // Tested apart from digitsValue, whose nullopt would not tell a text that is no number from
    // one that is too large.
    if (number.isEmpty() || !allDigits(number)) {
        setReason(reason, QStringLiteral("is not a whole number of minutes"));
        return std::nullopt;
    }
    const auto minutes = digitsValue(number, kInt32Max);
    if (!minutes)
        setReason(reason, QStringLiteral("is more than %1 minutes").arg(kInt32Max));
    return minutes;
}

std::optional<int> byteCodeFromText(const QString &text, QString *reason)
{
    const QStringView number = stripBlanks(text);
    const auto code = digitsValue(number, 255);
    if (!code) {
        setReason(reason, QStringLiteral("is not a code from 0 to 255"));
        return std::nullopt;
    }
    return int(*code);
}

std::optional<int> timeOutMsFromText(const QString &text, QString *reason)
{
    const QStringView number = stripBlanks(text);
    qsizetype separator = -1;
    // Only the first separator splits; in "1.2.3" the fraction is "2.3", which then fails the
    // digit test.
    for (qsizetype i = 0; i < number.size(); ++i) {
        if (number[i] == u'.' || number[i] == u',') {
            separator = i;
            break;
        }
    }
    const QStringView whole = separator < 0 ? number : number.first(separator);
    const QStringView fraction = separator < 0 ? QStringView() : number.sliced(separator + 1);
    if ((whole.isEmpty() && fraction.isEmpty()) || !allDigits(whole) || !allDigits(fraction)) {
        setReason(reason, QStringLiteral("is not a number of seconds"));
        return std::nullopt;
    }
    const QString tooLong = QStringLiteral("is longer than %1 seconds").arg(kInt32Max / 1000);
    qsizetype firstSignificant = 0;
    while (firstSignificant < whole.size() && whole[firstSignificant] == u'0')
        ++firstSignificant;
    // Leading zeros do not count towards the ten digits. Ten digits are at most 9999999999, below
    // the limit of 21474836470 passed to digitsValue, so its result always holds a value here.
    if (whole.size() - firstSignificant > 10) {
        setReason(reason, tooLong);
        return std::nullopt;
    }
    const QStringView significant = whole.sliced(firstSignificant);
    qint64 ms = significant.isEmpty() ? 0 : *digitsValue(significant, kInt32Max * 10) * 1000;
    // Exact decimal rounding to the nearest millisecond, half up.
    for (int i = 0; i < 3; ++i)
        ms += (i < fraction.size() ? fraction[i].unicode() - u'0' : 0) * (i == 0   ? 100
                                                                          : i == 1 ? 10
                                                                                   : 1);
    // For "1.2345" the sum is 1000 + 200 + 30 + 4 = 1234, and the fourth digit 5 makes it 1235.
    // Later digits cannot change the result.
    if (fraction.size() > 3 && fraction[3] >= u'5')
        ms += 1;
    // Both limits are tested after rounding: "2147483.647" just fits, and "0.0005" becomes 1 ms
    // while "0.0004" becomes 0 and is refused.
    if (ms > kInt32Max) {
        setReason(reason, tooLong);
        return std::nullopt;
    }
    if (ms < 1) {
        setReason(reason, QStringLiteral("is not above 0 (whole milliseconds)"));
        return std::nullopt;
    }
    return int(ms);
}

std::optional<qint32> baudRateFromText(const QString &text, QString *reason)
{
    const auto rate = digitsValue(stripBlanks(text), kInt32Max);
    if (!rate || *rate == 0) {
        setReason(reason, QStringLiteral("is not a whole baud rate above 0"));
        return std::nullopt;
    }
    return qint32(*rate);
}

} // namespace nimbrel
