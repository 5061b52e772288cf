#pragma once

#include "settings/Setting.h"
#include "settings/VariableSlots.h"
#include "uplink/ParseUrl.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

inline constexpr int kFormFieldCount = 21;

// The one record that every part of the gateway shares.
struct GatewayState {
    explicit GatewayState(SettingsAccess &settingsAccess) : settings(settingsAccess) {}

    SettingsAccess &settings;
    VariableSlots slotTable; // "slots" is a Qt keyword

    std::array<QString, kFormFieldCount> postName;
    std::array<QString, kFormFieldCount> postValue;

    QByteArray dataBuffer;      // one byte per character of the code page
    std::optional<int> lastVar; // unset counts as 0
    qint64 minuteCount = 0;
    qint64 intervalMinutes = 0;
    QString logFileName;
    QString backendHost;
    qint32 backendPort = 0;
    QString backendPath;
    bool backendSecure = false; // the address named https
    QString backendPortError;   // set when the address's port text is not a port
    QString backendLocation;    // the text the address was parsed from

    QString setting(Setting s) const { return settings.setting(s); }
    // The address parseURL took last.
    const BackendAddress &backendAddress() const { return backend; }
    BackendAddress backend;
    int lastVarOrZero() const { return lastVar.value_or(0); }

    // The enabled slots' names in slot order, each followed by ", ".
    QString variableSummary() const { return nimbrel::variableSummary(slotTable); }
};

// Reads the Backend Location and writes backendPort, backendHost and backendPath (and
// whether the post goes over TLS) into the state.
void parseURL(GatewayState &state);

} // namespace nimbrel
