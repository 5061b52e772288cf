#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <span>

namespace nimbrel
{

// The time as local ISO 8601 with its UTC offset, to the second: 2026-12-22T10:15:00+01:00.
// A time in UTC is shown in the local time zone.
QString isoTimestamp(const QDateTime &time);

// One line of the log file: the time, then the values as received, comma-separated, each
// quoted (RFC 4180) only where it holds a comma, a double quote, CR or LF; CR LF at the end.
QByteArray logFileLine(const QDateTime &time, std::span<const QString> values);

} // namespace nimbrel
