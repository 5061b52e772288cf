#pragma once

#include <QString>

#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace nimbrel
{

// The eleven operator settings. Each is the current text of one entry box.
enum class Setting {
    BackendLocation,
    MemberSignIn,
    FeedPath,
    FeedPassword,
    ComPort,
    PortSpeed,
    Interval,
    TimeOut,
    Trigger,
    Delimiter,
    EndOfData,
};
inline constexpr int kSettingCount = 11;

// The text a setting's box holds when the program starts.
QString initialText(Setting setting);
// "http://" + service host + "/backend".
QString defaultBackendLocation();
// The box's label in the main window, for status texts that name a setting.
QString settingLabel(Setting setting);

// Read and write the settings by name: text in, text out, the text at the moment of use,
// nothing trimmed. The main window implements this over its boxes.
class SettingsAccess
{
public:
    using Listener = std::function<void(Setting setting)>;

    virtual ~SettingsAccess() = default;
    virtual QString setting(Setting setting) const = 0;
    virtual void setSetting(Setting setting, const QString &text) = 0;

    // listener runs after each change of a setting's text, whoever made it; the id given
    // back ends that.
    int addChangeListener(Listener listener);
    void removeChangeListener(int id);

protected:
    void notifyChanged(Setting setting) const;

private:
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 0;
};

// Settings held in memory, for front ends without boxes and for tests.
class SettingsTable : public SettingsAccess
{
public:
    SettingsTable();
    QString setting(Setting setting) const override;
    void setSetting(Setting setting, const QString &text) override;

private:
    std::array<QString, kSettingCount> m_texts;
};

} // namespace nimbrel
