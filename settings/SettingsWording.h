#pragma once

#include "settings/SettingsEvents.h"

#include <QList>
#include <QString>

namespace nimbrel
{

// The settings files' facts in the status area's words. Each *Text function gives the
// whole status text for one signal of SettingsFiles, from that signal's arguments.

// "Member sign-in", "Variable 3 name", "Variable 3 use": how the operator knows the value.
QString settingsValueLabel(const SettingsValue &value);
// "Feed path begins with a double quote", "Member sign-in holds a character the settings
// file cannot hold: €".
QString saveRefusalText(const SaveRefusal &refusal);
// "V0USED is not a number", "its last value has no key".
QString fileDamageText(const FileDamage &damage);
// One problem on its own: "nimbrel.ini not read: …", "device.ini is damaged: …",
// "Feed password not read: …".
QString loadProblemText(const LoadProblem &problem);

// SettingsFiles::loadProblem: the problems of the start-up shown together, "; " between.
QString loadProblemText(const LoadProblem &problem, const QList<LoadProblem> &earlier);
// SettingsFiles::fileNotFound: "device.ini not found at …; its settings keep their start-up
// texts".
QString fileNotFoundText(SettingsFile file, const QString &path);
// SettingsFiles::passwordReadLate: "Feed password read from the credential store".
QString passwordReadLateText();
// SettingsFiles::saved: "Feed settings saved", "Device settings saved".
QString savedText(SettingsFile file);
// SettingsFiles::notSaved: "Feed settings not saved: …", joined with the password's
// failure of the same save.
QString notSavedText(SettingsFile file, const SaveFailure &failure);
// SettingsFiles::passwordNotStored: "Feed password not stored: …", after the feed file's
// failure of the same save.
QString passwordNotStoredText(const PasswordNotStored &failure);

} // namespace nimbrel
