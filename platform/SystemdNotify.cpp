#include "platform/SystemdNotify.h"

#include <QCoreApplication>

#include <limits>

#ifdef NIMBREL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>

#include <QLibrary>
#endif

namespace nimbrel
{

namespace
{

#ifdef NIMBREL_HAVE_SYSTEMD
// libsystemd, and the seven libraries it pulls in, are loaded only once a unit asks to be
// told: run by hand or by cron, the program does without them.
decltype(&sd_notify) sdNotify()
{
    static const auto function = reinterpret_cast<decltype(&sd_notify)>(
        QLibrary(QStringLiteral("systemd"), 0).resolve("sd_notify"));
    return function;
}
#endif

// systemd sets the variable before the start and never changes it: read once, not per
// status text. The environment is left as it is.
bool asked()
{
#ifdef NIMBREL_HAVE_SYSTEMD
    static const bool notifySocket = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
    return notifySocket;
#else
    return false;
#endif
}

void notify(const QByteArray &state)
{
#ifdef NIMBREL_HAVE_SYSTEMD
    if (!asked())
        return;
    if (const auto function = sdNotify())
        function(0, state.constData());
#else
    Q_UNUSED(state)
#endif
}

} // namespace

void notifyReady()
{
    notify("READY=1");
}

void notifyStatus(const QString &text)
{
    if (!asked())
        return;
    // A line end would start a new assignment in the message, so the lines of a multi-line
    // text are joined by blanks.
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const bool lineEnd = c == u'\r' || c == u'\n';
        if (!lineEnd)
            line += c;
        else if (!line.isEmpty() && !line.endsWith(u' '))
            line += u' ';
    }
    while (line.endsWith(u' '))
        line.chop(1);
    notify("STATUS=" + line.toUtf8());
}

void notifyStopping()
{
    notify("STOPPING=1");
}

void notifyWatchdog()
{
    notify("WATCHDOG=1");
}

int watchdogBeatMs()
{
    bool ok = false;
    const qulonglong usec = qEnvironmentVariable("WATCHDOG_USEC").toULongLong(&ok);
    if (!ok || usec == 0)
        return 0;
    // The variable is inherited by children that are not the service: they do not beat.
    const QString pid = qEnvironmentVariable("WATCHDOG_PID");
    if (!pid.isEmpty() && pid.toLongLong() != QCoreApplication::applicationPid())
        return 0;
    return int(qBound<qulonglong>(1, usec / 2000, qulonglong(std::numeric_limits<int>::max())));
}

bool systemdNotifyAsked()
{
    return asked();
}

bool systemdNotifyBuiltIn()
{
#ifdef NIMBREL_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

} // namespace nimbrel
