#pragma once

#include "gateway/Settings.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// A slot's enabled flag: unset, a number (from the dialog, or a file value that reads as
// a whole number), or other text from a hand-edited file.
struct VarFlag {
    enum class Kind { Unset, Number, Text };
    Kind kind = Kind::Unset;
    int number = 0;
    QString text;

    static VarFlag fromNumber(int n) { return {Kind::Number, n, {}}; }
    // A whole number in decimal becomes a Number; other text stays Text; empty is Unset.
    static VarFlag fromText(const QString &text);
    // Only the number 1 enables a slot; text that is not a number never does.
    bool enabled() const { return kind == Kind::Number && number == 1; }
    // The dialog's check box: the number, 0 when unset or not a number.
    int asInt16() const;
};

struct VarSlot {
    VarFlag varUsed;
    std::optional<QString> varName; // unset reads as empty text
};

inline constexpr int kSlotCount = 5;
inline constexpr int kFormFieldCount = 21;

// The one record that every part of the gateway shares.
struct GatewayState {
    explicit GatewayState(SettingsAccess &settingsAccess) : settings(settingsAccess) {}

    SettingsAccess &settings;
    std::array<VarSlot, kSlotCount> slotTable; // "slots" is a Qt keyword

    std::array<QString, kFormFieldCount> postName;
    std::array<QString, kFormFieldCount> postValue;

    QByteArray dataBuffer;      // one byte per character of the code page
    std::optional<int> lastVar; // unset counts as 0
    qint64 packetCount = 0;
    qint64 minuteCount = 0;
    qint64 intervalMinutes = 0;
    QString logFileName;
    QByteArray pendingRequest;
    QString backendHost;
    qint32 backendPort = 0;
    QString backendPath;
    bool backendSecure = false; // the address named https
    QString backendPortError;   // set when the address's port text is not a port

    QString setting(Setting s) const { return settings.setting(s); }
    int lastVarOrZero() const { return lastVar.value_or(0); }

    // The enabled slots' names in slot order, each followed by ", ".
    QString variableSummary() const;
};

} // namespace nimbrel
