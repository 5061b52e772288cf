#include "gateway/PacketLog.h"

#include "platform/FileSystem.h"

#include <limits>

namespace nimbrel
{

namespace
{

// The local zone's offset for a UTC time, looked up once per minute of that time: a look-up
// reads the zone file's status from disk, and a zone's offset changes only on whole minutes.
int localOffsetSeconds(const QDateTime &utc)
{
    thread_local qint64 cachedMinute = std::numeric_limits<qint64>::min();
    thread_local int cachedOffset = 0;
    const qint64 ms = utc.toMSecsSinceEpoch();
    const qint64 minute = ms >= 0 ? ms / 60000 : (ms - 59999) / 60000;
    if (minute != cachedMinute) {
        cachedOffset = utc.toLocalTime().offsetFromUtc();
        cachedMinute = minute;
    }
    return cachedOffset;
}

} // namespace

QString isoTimestamp(const QDateTime &when)
{
    // Readings are stamped in UTC, which costs no look-up of the time zone; the line shows
    // the local time.
    const int offset = when.timeSpec() == Qt::UTC ? localOffsetSeconds(when) : when.offsetFromUtc();
    const QDateTime wall =
        QDateTime::fromMSecsSinceEpoch(when.toMSecsSinceEpoch() + qint64(offset) * 1000, Qt::UTC);
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return wall.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("%1%2:%3")
               .arg(QChar(offset < 0 ? u'-' : u'+'))
               .arg(minutes / 60 % 100, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray logFileLine(const QDateTime &time, std::span<const QString> values)
{
    QByteArray line = fs::toCodePage(isoTimestamp(time));
    for (const QString &value : values) {
        const QByteArray bytes = fs::toCodePage(value);
        line += ',';
        if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\r') ||
            bytes.contains('\n')) {
            line += '"';
            line += QByteArray(bytes).replace('"', "\"\"");
            line += '"';
        } else {
            line += bytes;
        }
    }
    line += "\r\n";
    return line;
}

} // namespace nimbrel
