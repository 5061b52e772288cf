#pragma once

#include <QString>

namespace nimbrel
{

// Tells systemd how a Type=notify service stands, through $NOTIFY_SOCKET. Without
// libsystemd at build time, or outside such a unit, these do nothing.
void notifyReady();
// The text systemctl status shows, on one line.
void notifyStatus(const QString &text);
void notifyStopping();

// Whether this build talks to systemd at all.
bool systemdNotifyBuiltIn();

} // namespace nimbrel
