#include "gateway/PacketLog.h"

#include "platform/FileSystem.h"

#include <cstdlib>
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

// The proleptic Gregorian date of a day counted from 1970-01-01 (H. Hinnant's algorithm):
// the C library's gmtime_r takes the time zone's lock for what is plain arithmetic.
void civilFromDays(qint64 days, qint64 *year, int *month, int *day)
{
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153; // months from March
    *day = int(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = int(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = qint64(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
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
    const qint64 days = wallSeconds >= 0 ? wallSeconds / 86400 : (wallSeconds - 86399) / 86400;
    const int secondOfDay = int(wallSeconds - days * 86400);
    qint64 year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, &year, &month, &day);
    if (year < 0 || year > 9999)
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
    put(0, int(year), 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, secondOfDay / 3600, 2);
    put(14, secondOfDay / 60 % 60, 2);
    put(17, secondOfDay % 60, 2);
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
