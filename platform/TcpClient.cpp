/*
 * Checks a target before any attempt and words it for failure reasons, using nothing but the
 * arguments.
 */
#include "platform/TcpClient.h"

namespace nimbrel
{

QString unusableTarget(const QString &host, qint32 port)
{
    if (host.trimmed().isEmpty())
        return QStringLiteral("no host to connect to");
    // The host is filled in last, so a %1 or %2 inside it stays as it is.
    if (port < 1 || port > 65535)
        return QStringLiteral("the port %1 of %2 is not between 1 and 65535").arg(port).arg(host);
    return {};
}

QString shownTarget(const QString &host, qint32 port)
{
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

} // namespace nimbrel
