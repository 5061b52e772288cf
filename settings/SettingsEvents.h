#pragma once

#include "settings/Setting.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace nimbrel
{

// Facts the settings files report. Front ends put them into their own words
// (settings/SettingsWording.h gives the status area's).

enum class SettingsFile { Feed, Device };

// nimbrel.ini or device.ini.
inline QString settingsFileName(SettingsFile file)
{
    return file == SettingsFile::Feed ? QStringLiteral("nimbrel.ini")
                                      : QStringLiteral("device.ini");
}

// One value the files hold: a setting's box, or a Variable setup slot's flag or name.
struct SettingsValue {
    enum class Kind { Setting, SlotUse, SlotName };
    Kind kind = Kind::Setting;
    Setting setting = Setting::MemberSignIn; // for Kind::Setting
    int slot = 0;                            // for the slot kinds, counted from 0

    static SettingsValue ofSetting(Setting s) { return {Kind::Setting, s, 0}; }
    static SettingsValue slotUse(int slot) { return {Kind::SlotUse, Setting::MemberSignIn, slot}; }
    static SettingsValue slotName(int slot)
    {
        return {Kind::SlotName, Setting::MemberSignIn, slot};
    }
    bool operator==(const SettingsValue &) const = default;
};

// Why a text cannot be written so that it reads back whole.
enum class ValueProblem {
    None,
    LeadingQuote,     // would be read as a quoted field
    QuoteAndComma,    // would need quotes, and a quote cannot stand inside them
    QuoteAndLineEnd,  // the same, for a line break
    NotInCodePage,    // holds a character beyond the files' code page (Latin-1)
    ControlCharacter, // the load refuses a value with one (a pasted escape, say)
};

// The first value, in file order, that a save cannot write.
struct SaveRefusal {
    SettingsValue value;
    ValueProblem problem = ValueProblem::None;
    char32_t character = 0; // NotInCodePage: the first character the file cannot hold
    bool operator==(const SaveRefusal &) const = default;
};

// Something wrong with a file's bytes; what could be read was still taken.
struct FileDamage {
    enum class Kind {
        NotText,           // control bytes other than tab and the line ends
        ControlCharacter,  // key: its value holds control bytes and was not taken
        NotANumber,        // key: a slot flag that is not a whole number
        NotACharacterCode, // key: DELIMIT or ENDDATA is not a whole number from 0 to 255
        KeylessValue,      // an odd number of fields: the last value has no key
    };
    Kind kind = Kind::NotText;
    QString key;
    bool operator==(const FileDamage &) const = default;
};

// What a load could not take in full.
struct LoadProblem {
    enum class Kind {
        NotRead,         // the file exists but could not be read: reason
        Damaged,         // damage lists what is wrong with its bytes
        PasswordNotRead, // the credential store's start-up read failed: reason
    };
    Kind kind = Kind::NotRead;
    SettingsFile file = SettingsFile::Feed; // Feed for PasswordNotRead
    QString path;                           // the file's path; empty for PasswordNotRead
    QString reason;
    QList<FileDamage> damage;
};

// Why the feed password did not reach the credential store.
struct PasswordNotStored {
    enum class Kind {
        NotReadAtStartUp, // the box may not hold the stored password; reason: the start-up read's
        StoreFailed,      // the store's answer to the write: reason
    };
    Kind kind = Kind::StoreFailed;
    QString reason;
    // Why the feed file of the same save was not written, shown first in the same status
    // text; unset when it was written.
    std::optional<QString> feedFileReason;
};

// Why a save wrote nothing or left the old file.
struct SaveFailure {
    enum class Kind {
        Refused,    // refusal: nothing was written, the feed password included
        NotWritten, // reason: the old file, if any, was left as it was
    };
    Kind kind = Kind::NotWritten;
    QString path;
    SaveRefusal refusal;
    QString reason;
    // For a feed file not written: the password was not stored by the same save either,
    // shown after it in the same status text.
    std::optional<PasswordNotStored> password;
};

} // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::SettingsFile)
Q_DECLARE_METATYPE(nimbrel::SaveRefusal)
Q_DECLARE_METATYPE(nimbrel::LoadProblem)
Q_DECLARE_METATYPE(nimbrel::PasswordNotStored)
Q_DECLARE_METATYPE(nimbrel::SaveFailure)
