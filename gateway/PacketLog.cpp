#include "gateway/PacketLog.h"

#include "platform/FileSystem.h"

#include <cstdlib>
#include <ctime>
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
    const qint64 ms = when.toMSecsSinceEpoch();
    const qint64 wallSeconds = (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) + offset;
    // Written digit by digit: every packet's journal line carries one.
    std::tm wall{};
    const auto t = std::time_t(wallSeconds);
    if (::gmtime_r(&t, &wall) == nullptr || wall.tm_year < -1900 || wall.tm_year > 9999 - 1900)
        return QDateTime::fromSecsSinceEpoch(wallSeconds, Qt::UTC)
                   .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
               QStringLiteral("%1%2:%3")
                   .arg(QChar(offset < 0 ? u'-' : u'+'))
                   .arg(std::abs(offset) / 3600 % 100, 2, 10, QLatin1Char('0'))
                   .arg(std::abs(offset) / 60 % 60, 2, 10, QLatin1Char('0'));
    char text[] = "0000-00-00T00:00:00+00:00";
    const auto put = [&text](int at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    const int minutes = std::abs(offset) / 60;
    put(0, wall.tm_year + 1900, 4);
    put(5, wall.tm_mon + 1, 2);
    put(8, wall.tm_mday, 2);
    put(11, wall.tm_hour, 2);
    put(14, wall.tm_min, 2);
    put(17, wall.tm_sec, 2);
    text[19] = offset < 0 ? '-' : '+';
    put(20, minutes / 60 % 100, 2);
    put(23, minutes % 60, 2);
    return QString::fromLatin1(text, sizeof text - 1);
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
