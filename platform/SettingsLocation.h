#pragma once

#include <QString>

namespace nimbrel
{

// The folder of nimbrel.ini and device.ini when none is named: the executable's folder when
// this user may write there (a program folder of its own), else the user's configuration
// folder's NimbrelGate (~/.config/NimbrelGate on Linux), as for an installed package whose
// program folder is the system's. The latter is not made here: the first save makes it.
QString defaultSettingsDirectory();
QString defaultSettingsDirectory(const QString &executableDir);

} // namespace nimbrel
