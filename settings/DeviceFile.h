#pragma once

#include "settings/Setting.h"
#include "settings/SettingsEvents.h"
#include "settings/SettingsFileText.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// device.ini as bytes: pure functions, as for nimbrel.ini.

// The texts device.ini gives the device settings' boxes.
struct DeviceFile {
    // By Setting; unset where the file has no key for that box. The Variable delimiter and
    // End of data boxes get the character of their code (or ENDCODE's text as typed).
    std::array<std::optional<QString>, kSettingCount> boxes;
    QList<FileDamage> damage;
};

DeviceFile parseDeviceFile(QByteArrayView bytes);
void applyDeviceFile(const DeviceFile &file, SettingsAccess &settings);

// The 8 lines savedev writes, or the first value that cannot be written.
SettingsBytes deviceFileBytes(const SettingsAccess &settings);

} // namespace nimbrel
