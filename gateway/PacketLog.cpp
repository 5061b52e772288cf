#include "gateway/PacketLog.h"

#include "platform/FileSystem.h"

namespace nimbrel
{

QString isoTimestamp(const QDateTime &when)
{
    // Readings are stamped in UTC, which costs no look-up of the time zone; the line shows
    // the local time.
    const QDateTime time = when.timeSpec() == Qt::UTC ? when.toLocalTime() : when;
    const int offset = time.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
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
