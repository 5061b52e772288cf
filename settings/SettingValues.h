#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace nimbrel
{

// The one blank rule: spaces and tabs around a setting's text do not count.
QStringView stripBlanks(QStringView text);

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

} // namespace nimbrel
