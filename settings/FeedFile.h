#pragma once

#include "settings/Setting.h"
#include "settings/SettingsEvents.h"
#include "settings/SettingsFileText.h"
#include "settings/VariableSlots.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// nimbrel.ini as bytes: pure functions, so the load and the save can be run on arbitrary
// bytes in memory.

// What a slot's two keys held; unset where the file has no such key.
struct FeedSlotValues {
    std::optional<VarFlag> varUsed;
    // The name as read; an empty value unsets it.
    std::optional<std::optional<QString>> varName;
};

// The values nimbrel.ini holds, the last of each key.
struct FeedFile {
    std::optional<QString> memberSignIn;
    std::optional<QString> feedPath;
    // The FEEDPASSWORD line of an older version; an empty value counts as read.
    std::optional<QString> feedPassword;
    std::array<FeedSlotValues, kSlotCount> slotValues;
    QList<FileDamage> damage;
};

FeedFile parseFeedFile(QByteArrayView bytes);

// Puts the file's member sign-in, feed path and slots in place. The password is the
// caller's: it decides between the file's and the credential store's.
void applyFeedFile(const FeedFile &file, SettingsAccess &settings, VariableSlots &slotTable);

// The 12 lines saveFeed writes, or the first value that cannot be written. A FEEDPASSWORD
// line only with passwordLine: a password read from the file's own line stays there until
// the credential store has it.
SettingsBytes feedFileBytes(const SettingsAccess &settings, const VariableSlots &slotTable,
                            const std::optional<QString> &passwordLine = std::nullopt);

} // namespace nimbrel
