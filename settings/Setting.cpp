/*
 * Supplies the start texts and labels of the settings, an in-memory table of them, and the
 * listener list that each SettingsAccess carries. A write through SettingsTable::setSetting stores
 * the text and then calls notifyChanged, which runs the listeners one after another before the
 * write returns. The enum value doubles as the array index throughout.
 */
#include "settings/Setting.h"

#include "BuildConfig.h"

namespace nimbrel
{

QString defaultBackendLocation()
{
    return QStringLiteral("http://") + QLatin1String(kServiceHost) + QStringLiteral("/backend");
}

QString initialText(Setting setting)
{
    // The password box starts empty, so that what the operator types is the password.
    if (setting == Setting::FeedPassword)
        return {};
    return setting == Setting::BackendLocation ? defaultBackendLocation() : QStringLiteral(" ");
}

QString settingLabel(Setting setting)
{
    switch (setting) {
    case Setting::BackendLocation:
        return QStringLiteral("Backend Location");
    case Setting::MemberSignIn:
        return QStringLiteral("Member sign-in");
    case Setting::FeedPath:
        return QStringLiteral("Feed path");
    case Setting::FeedPassword:
        return QStringLiteral("Feed password");
    case Setting::ComPort:
        return QStringLiteral("COM port");
    case Setting::PortSpeed:
        return QStringLiteral("Port Speed");
    case Setting::Interval:
        return QStringLiteral("Interval (minutes)");
    case Setting::TimeOut:
        return QStringLiteral("Time Out (s)");
    case Setting::Trigger:
        return QStringLiteral("Trigger Character");
    case Setting::Delimiter:
        return QStringLiteral("Variable delimiter");
    case Setting::EndOfData:
        return QStringLiteral("End of data character");
    }
    return {};
}

SettingsTable::SettingsTable()
{
    // The cast needs the enumerators to run from 0 without gaps and kSettingCount to match them.
    // Filling m_texts directly notifies nobody.
    for (int i = 0; i < kSettingCount; ++i)
        m_texts[i] = initialText(static_cast<Setting>(i));
}

QString SettingsTable::setting(Setting setting) const
{
    return m_texts[static_cast<int>(setting)];
}

void SettingsTable::setSetting(Setting setting, const QString &text)
{
    QString &held = m_texts[static_cast<int>(setting)];
    // An equal text ends here, so a listener that writes the same text back does not start another
    // round.
    if (held == text)
        return;
    // Stored before the notification, so that a listener that asks for the setting gets the new
    // text.
    held = text;
    notifyChanged(setting);
}

int SettingsAccess::addChangeListener(Listener listener)
{
    // The first id is 0, the next 1; the counter never goes back, so a removed id is not handed
    // out again.
    m_listeners.emplace_back(m_nextListener, std::move(listener));
    return m_nextListener++;
}

void SettingsAccess::removeChangeListener(int id)
{
    std::erase_if(m_listeners, [id](const auto &entry) { return entry.first == id; });
}

void SettingsAccess::notifyChanged(Setting setting) const
{
    for (const auto &[id, listener] : m_listeners)
        listener(setting);
}

} // namespace nimbrel
