#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

namespace nimbrel
{

// Numbers taken from the settings' texts. Blanks (spaces, tabs) around the number are
// allowed, because a box starts out holding one space and an operator types after it.
// Each gives nullopt for a text it cannot take, and a reason when one is asked for.

// Interval (minutes): a whole number, 0 or more (0: only the request at Start).
std::optional<qint64> intervalMinutesFromText(const QString &text, QString *reason = nullptr);
// Trigger Character and End of data character: the code of a byte, 0 to 255.
std::optional<int> byteCodeFromText(const QString &text, QString *reason = nullptr);
// Time Out (s): seconds, "." or "," before a fraction, rounded to whole milliseconds,
// which must come to at least 1 and fit a 32-bit timer interval.
std::optional<int> timeOutMsFromText(const QString &text, QString *reason = nullptr);
// Port Speed: a whole baud rate above 0.
std::optional<qint32> baudRateFromText(const QString &text, QString *reason = nullptr);

// The packet's values: the pieces between the delimiter's exact, non-overlapping
// occurrences, left to right. An empty packet gives no values; an empty delimiter gives
// the whole packet as one value.
void splitPacket(QStringView packet, QStringView delimiter, std::vector<QString> *values);
// The same as places in the packet: (start, length) of each value.
void splitPacketRanges(QStringView packet, QStringView delimiter,
                       std::vector<std::pair<qsizetype, qsizetype>> *ranges);

// A reading's value as a number, NaN when it is not one: blanks around it allowed, an
// optional sign, digits with at most one "." or "," as decimal separator, and an optional
// power of ten ("1e3", "2,5E-2"). "nan", "inf", hexadecimal, thousands separators and
// numbers too large for a double are not numbers.
double valueAsNumber(QStringView text);

} // namespace nimbrel
