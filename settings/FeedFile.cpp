/*
 * Converts the feed settings and the variable slots between a keyed text file and memory. Parsing
 * gives optional values and a damage list without touching any setting; applying then overwrites
 * only what the file held. Writing builds the lines from the current settings and slots, with a
 * password line only when the caller passes one. Slot keys are found by arithmetic on the key
 * table, so each slot's two keys must stay side by side and in slot order.
 */
#include "settings/FeedFile.h"

#include "settings/SettingValues.h"
#include "settings/SettingsFormat.h"

namespace nimbrel
{

namespace
{

// The keys of the table, in this order: MEMBER, FEEDUSER, FEEDPASSWORD, then each slot's
// USED and NAME.
enum KeyIndex { kMember, kFeedUser, kFeedPassword, kFirstSlotKey };
constexpr SettingsKey kFeedKeys[] = {
    SettingsKey("MEMBER"), SettingsKey("FEEDUSER"), SettingsKey("FEEDPASSWORD"),
    SettingsKey("V0USED"), SettingsKey("V0NAME"),   SettingsKey("V1USED"),
    SettingsKey("V1NAME"), SettingsKey("V2USED"),   SettingsKey("V2NAME"),
    SettingsKey("V3USED"), SettingsKey("V3NAME"),   SettingsKey("V4USED"),
    SettingsKey("V4NAME"),
};
// Three leading keys and two for each slot: 13 keys for 5 slots. A change to kSlotCount needs
// matching table entries.
static_assert(std::size(kFeedKeys) == kFirstSlotKey + 2 * kSlotCount);
constexpr SettingsKeyTable kFeedKeysTable(kFeedKeys);

// Slot 2 gives 3 + 2 * 2 = 7, which is V2USED; its name key is the next entry, 8. The slot must be
// from 0 to kSlotCount - 1.
QLatin1StringView usedKey(int slot)
{
    return kFeedKeys[kFirstSlotKey + 2 * slot].name;
}

QLatin1StringView nameKey(int slot)
{
    return kFeedKeys[kFirstSlotKey + 2 * slot + 1].name;
}

} // namespace

FeedFile parseFeedFile(QByteArrayView bytes)
{
    FeedFile file;
    const TableValues table = readTableValues(bytes, kFeedKeysTable);
    // Set before the loop appends to it, since this assignment replaces the list.
    file.damage = textDamage(bytes, table, kFeedKeysTable);
    const auto value = [&](int key) { return table.value(bytes, key); };
    file.memberSignIn = value(kMember);
    file.feedPath = value(kFeedUser);
    file.feedPassword = value(kFeedPassword);
    for (int i = 0; i < kSlotCount; ++i) {
        FeedSlotValues &slot = file.slotValues[i];
        if (const auto used = value(kFirstSlotKey + 2 * i)) {
            slot.varUsed = VarFlag::fromText(*used);
            // Kept as its text, which no reader takes for "enabled".
            if (slot.varUsed->kind == VarFlag::Kind::Text)
                file.damage << FileDamage{FileDamage::Kind::NotANumber, QString(usedKey(i))};
        }
        // Both branches have the type std::optional<QString>, so an empty name sets the outer
        // optional and leaves the inner one empty. applyFeedFile then clears the slot's name,
        // while a missing key leaves the name alone. Assigning a bare std::nullopt would make the
        // two cases the same.
        if (const auto name = value(kFirstSlotKey + 2 * i + 1))
            slot.varName = name->isEmpty() ? std::nullopt : std::optional<QString>(*name);
    }
    if (table.keylessValue)
        file.damage << FileDamage{FileDamage::Kind::KeylessValue, {}};
    return file;
}

void applyFeedFile(const FeedFile &file, SettingsAccess &settings, VariableSlots &slotTable)
{
    if (file.memberSignIn)
        settings.setSetting(Setting::MemberSignIn, *file.memberSignIn);
    if (file.feedPath)
        settings.setSetting(Setting::FeedPath, *file.feedPath);
    // The two halves of a slot are applied separately: a file with V1NAME but no V1USED changes
    // the name and keeps the slot's current flag.
    for (int i = 0; i < kSlotCount; ++i) {
        const FeedSlotValues &values = file.slotValues[i];
        if (values.varUsed)
            slotTable[i].varUsed = *values.varUsed;
        if (values.varName)
            slotTable[i].varName = *values.varName;
    }
}

SettingsBytes feedFileBytes(const SettingsAccess &settings, const VariableSlots &slotTable,
                            const std::optional<QString> &passwordLine)
{
    SettingsFileText file;
    file.text(settings.setting(Setting::MemberSignIn), kFeedKeys[kMember].name,
              SettingsValue::ofSetting(Setting::MemberSignIn));
    file.text(settings.setting(Setting::FeedPath), kFeedKeys[kFeedUser].name,
              SettingsValue::ofSetting(Setting::FeedPath));
    // Tests whether a password was passed, not whether it has text, so an empty one is still
    // handed on to be written.
    if (passwordLine) {
        // Blanks at its ends are the password's: kept in quotes, as the file had them.
        const QString &password = *passwordLine;
        // Stripping changes the size only when there are blanks at an end: "ab " goes from 3 to 2
        // and asks for quotes. A password that holds a quote mark itself does not ask for them.
        const bool keepBlanks =
            stripBlanks(password).size() != password.size() && !password.contains(QLatin1Char('"'));
        file.text(password, kFeedKeys[kFeedPassword].name,
                  SettingsValue::ofSetting(Setting::FeedPassword), keepBlanks);
    }
    // Two keys for each slot follow the two settings above, making 12 lines, or 13 with the
    // password.
    for (int i = 0; i < kSlotCount; ++i) {
        const VarSlot &slot = slotTable[i];
        switch (slot.varUsed.kind) {
        case VarFlag::Kind::Unset:
            file.unset(usedKey(i));
            break;
        case VarFlag::Kind::Number:
            file.number(slot.varUsed.number, usedKey(i));
            break;
        case VarFlag::Kind::Text: {
            // Text such as " 1 " (from quotes) would lose its blanks and read back as a
            // number, which may enable the slot: its quotes are kept.
            const QString &text = slot.varUsed.text;
            // Judged on the stripped text, because that is what would be read back without quotes.
            // Text that is no number even when stripped needs no such care.
            const bool keepBlanks =
                VarFlag::fromText(stripBlanks(text).toString()).kind == VarFlag::Kind::Number;
            file.text(text, usedKey(i), SettingsValue::slotUse(i), keepBlanks);
            break;
        }
        }
        file.optionalText(slot.varName, nameKey(i), SettingsValue::slotName(i));
    }
    return file.result();
}

} // namespace nimbrel
