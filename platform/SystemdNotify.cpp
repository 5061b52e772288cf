#include "platform/SystemdNotify.h"

#ifdef NIMBREL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace nimbrel
{

namespace
{

void notify(const QByteArray &state)
{
#ifdef NIMBREL_HAVE_SYSTEMD
    // The socket is looked up afresh on every call, and the environment left as it is.
    sd_notify(0, state.constData());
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

bool systemdNotifyBuiltIn()
{
#ifdef NIMBREL_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

} // namespace nimbrel
