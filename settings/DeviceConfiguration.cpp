/*
 * Turns the settings' texts into typed values for the device cycle and gathers the feed's texts.
 * Each parsed device setting goes through one helper that keeps the text beside the value or the
 * reason for refusing it, so one bad setting does not stop the rest from being read. The delimiter
 * and the feed settings are passed on as plain text, unchecked here.
 */
#include "settings/DeviceConfiguration.h"

#include "platform/SerialPort.h"
#include "settings/SettingValues.h"

namespace nimbrel
{

namespace
{

template <typename T, typename Parse>
SettingValue<T> take(const SettingsAccess &settings, Setting setting, Parse parse)
{
    SettingValue<T> taken;
    taken.text = settings.setting(setting);
    taken.value = parse(taken.text, &taken.reason);
    return taken;
}

} // namespace

DeviceConfiguration readDeviceConfiguration(const SettingsAccess &settings)
{
    DeviceConfiguration device;
    device.comPort =
        take<QString>(settings, Setting::ComPort, [](const QString &text, QString *reason) {
            const QString port = stripBlanks(text).toString();
            QString why;
            // An empty resolved name means the port is refused. The resolved name is then dropped:
            // the value kept is the stripped text.
            if (resolvePortName(port, &why).isEmpty()) {
                *reason = QStringLiteral("is not usable: ") + why;
                return std::optional<QString>();
            }
            return std::optional<QString>(port);
        });
    device.portSpeed = take<qint32>(settings, Setting::PortSpeed, baudRateFromText);
    device.intervalMinutes = take<qint64>(settings, Setting::Interval, intervalMinutesFromText);
    device.timeOutMs = take<int>(settings, Setting::TimeOut, timeOutMsFromText);
    device.trigger = take<int>(settings, Setting::Trigger, byteCodeFromText);
    device.endOfData = take<int>(settings, Setting::EndOfData, byteCodeFromText);
    device.delimiter = settings.setting(Setting::Delimiter);
    return device;
}

// Lists the same seven settings that readDeviceConfiguration reads; a new one counts as a device
// setting only once it is added here.
bool isDeviceSetting(Setting setting)
{
    switch (setting) {
    case Setting::ComPort:
    case Setting::PortSpeed:
    case Setting::Interval:
    case Setting::TimeOut:
    case Setting::Trigger:
    case Setting::Delimiter:
    case Setting::EndOfData:
        return true;
    default:
        return false;
    }
}

FeedConfiguration readFeedConfiguration(const SettingsAccess &settings)
{
    return FeedConfiguration{
        settings.setting(Setting::BackendLocation), settings.setting(Setting::MemberSignIn),
        settings.setting(Setting::FeedPath), settings.setting(Setting::FeedPassword)};
}

} // namespace nimbrel
