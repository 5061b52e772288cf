#pragma once

#include <QString>

namespace nimbrel
{

// The folder of nimbrel.ini and device.ini when none is named: the user's configuration
// folder's NimbrelGate (~/.config/NimbrelGate on Linux) for an installed program, whoever
// runs it, root included; else the executable's folder when this user may write there (a
// program folder of its own), else the configuration folder too. The configuration folder
// is not made here: the first save makes it.
QString defaultSettingsDirectory();
QString defaultSettingsDirectory(const QString &executableDir);

// Whether a folder is one the programs are installed to: this build's install prefix's bin,
// or /usr/bin, where the package puts them. Settings never live there.
bool isInstalledProgramDirectory(const QString &executableDir);

// Why a named settings folder cannot be used ("settings folder X does not exist", "... is
// not a folder", "... cannot be read: <reason>"); empty when it can.
QString settingsFolderProblem(const QString &dir);

} // namespace nimbrel
