#pragma once

#include "settings/Setting.h"

#include <QString>

#include <optional>

namespace nimbrel
{

// A setting's text and the value it gives; no value, and why, when it cannot be taken.
template <typename T> struct SettingValue {
    QString text;
    std::optional<T> value;
    QString reason;
};

// The device settings as the cycle uses them.
struct DeviceConfiguration {
    SettingValue<QString> comPort; // blanks stripped; a port number or device name
    SettingValue<qint32> portSpeed;
    SettingValue<qint64> intervalMinutes;
    SettingValue<int> timeOutMs;
    SettingValue<int> trigger;
    SettingValue<int> endOfData;
    QString delimiter;
};

DeviceConfiguration readDeviceConfiguration(const SettingsAccess &settings);
bool isDeviceSetting(Setting setting);

// The feed settings as the posts use them.
struct FeedConfiguration {
    QString backendLocation;
    QString memberSignIn;
    QString feedPath;
    QString feedPassword;
};

FeedConfiguration readFeedConfiguration(const SettingsAccess &settings);

} // namespace nimbrel
