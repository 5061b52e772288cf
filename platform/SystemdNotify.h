#pragma once

#include <QString>

namespace nimbrel
{

// Tells systemd how a Type=notify service stands, through $NOTIFY_SOCKET. Without
// libsystemd at build time, or outside such a unit, these do nothing. $NOTIFY_SOCKET is
// read at the first call only.
void notifyReady();
// The text systemctl status shows, on one line.
void notifyStatus(const QString &text);
void notifyStopping();
// The watchdog's beat: systemd restarts a service whose beats stop.
void notifyWatchdog();
// How often to beat, in milliseconds: half the interval that $WATCHDOG_USEC asks for, when
// it does and $WATCHDOG_PID is this process or absent; 0 when no watchdog is asked for.
int watchdogBeatMs();

// Whether this build talks to systemd at all.
bool systemdNotifyBuiltIn();
// Whether it does in this run: built in, and $NOTIFY_SOCKET set. Without that, a text made
// only for notifyStatus() need not be made.
bool systemdNotifyAsked();

} // namespace nimbrel
