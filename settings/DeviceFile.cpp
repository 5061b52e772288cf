/*
 * Converts the device settings between a keyed text file and the settings' boxes. Reading goes in
 * two steps: the bytes are parsed into optional texts plus a list of damage, and only then are the
 * texts that were found put into the settings. Writing goes straight from the settings to bytes.
 * Both directions find their keys by position in one table, so its order, the text settings' order
 * and the index enum have to agree.
 */
#include "settings/DeviceFile.h"

#include "platform/FileSystem.h"
#include "settings/SettingsFormat.h"

namespace nimbrel
{

namespace
{

// The device file's text lines, in file order, then its codes.
const Setting kDeviceTextSettings[] = {Setting::ComPort, Setting::PortSpeed, Setting::Interval,
                                       Setting::TimeOut, Setting::Trigger};
// Goes on counting after the five text settings: kDelimit is 5, kEndData 6 and kEndCode 7, each
// the position of its key in kDeviceKeys.
enum CodeKeyIndex { kDelimit = std::size(kDeviceTextSettings), kEndData, kEndCode };
constexpr SettingsKey kDeviceKeys[] = {
    SettingsKey("PORT"),    SettingsKey("SPEED"),   SettingsKey("INTERVAL"), SettingsKey("TIMEOUT"),
    SettingsKey("TRIGGER"), SettingsKey("DELIMIT"), SettingsKey("ENDDATA"),  SettingsKey("ENDCODE"),
};
// Catches a key added or removed on one side only; two keys swapped in the table would still pass.
static_assert(std::size(kDeviceKeys) == kEndCode + 1);
constexpr SettingsKeyTable kDeviceKeysTable(kDeviceKeys);

// The character whose code is the value: true with the text for the box, false when the
// value is not a code. An empty value gives an empty box.
bool characterFromCode(const QString &value, QString *box)
{
    if (value.isEmpty()) {
        box->clear();
        return true;
    }
    int code = 0;
    // The range is checked before the cast so that the code fits one byte: 65 is taken, 256 is
    // refused instead of wrapping to 0. On refusal the box is left as it was.
    if (!parseWholeNumber(value, &code) || code < 0 || code > 255)
        return false;
    *box = fs::fromCodePage(QByteArray(1, static_cast<char>(code)));
    return true;
}

} // namespace

DeviceFile parseDeviceFile(QByteArrayView bytes)
{
    DeviceFile file;
    const TableValues table = readTableValues(bytes, kDeviceKeysTable);
    // Has to come before the appends below, as the assignment replaces the whole list.
    file.damage = textDamage(bytes, table, kDeviceKeysTable);
    const auto value = [&](int key) { return table.value(bytes, key); };
    const auto box = [&](Setting setting) -> std::optional<QString> & {
        return file.boxes[static_cast<int>(setting)];
    };
    // A missing key leaves its box unset, which is different from a key with an empty value.
    for (int k = 0; k < kDelimit; ++k)
        box(kDeviceTextSettings[k]) = value(k);
    // A missing key is no damage. A value that is not a code is reported and its box stays unset,
    // so applying the file keeps the current setting.
    const auto takeCode = [&](int key, Setting setting) {
        const std::optional<QString> code = value(key);
        if (!code)
            return;
        QString character;
        if (characterFromCode(*code, &character))
            box(setting) = character;
        else
            file.damage << FileDamage{FileDamage::Kind::NotACharacterCode,
                                      QString(kDeviceKeys[key].name)};
    };
    takeCode(kDelimit, Setting::Delimiter);
    // ENDCODE keeps the box's text as typed; ENDDATA keeps only its first character, and
    // counts only in files written without ENDCODE.
    if (auto endCode = value(kEndCode))
        box(Setting::EndOfData) = std::move(endCode);
    else
        takeCode(kEndData, Setting::EndOfData);
    if (table.keylessValue)
        file.damage << FileDamage{FileDamage::Kind::KeylessValue, {}};
    return file;
}

void applyDeviceFile(const DeviceFile &file, SettingsAccess &settings)
{
    // Array positions are Setting values. An empty text still overwrites the setting; only an
    // unset box is skipped.
    for (int i = 0; i < kSettingCount; ++i) {
        if (file.boxes[i])
            settings.setSetting(static_cast<Setting>(i), *file.boxes[i]);
    }
}

SettingsBytes deviceFileBytes(const SettingsAccess &settings)
{
    SettingsFileText file;
    for (int k = 0; k < kDelimit; ++k) {
        const Setting setting = kDeviceTextSettings[k];
        file.text(settings.setting(setting), kDeviceKeys[k].name,
                  SettingsValue::ofSetting(setting));
    }
    const QString endOfData = settings.setting(Setting::EndOfData);
    file.characterCode(settings.setting(Setting::Delimiter), kDeviceKeys[kDelimit].name,
                       SettingsValue::ofSetting(Setting::Delimiter));
    // End of data is written under two keys, first as a character code and then as text.
    // parseDeviceFile takes the text when both are there.
    file.characterCode(endOfData, kDeviceKeys[kEndData].name,
                       SettingsValue::ofSetting(Setting::EndOfData));
    file.text(endOfData, kDeviceKeys[kEndCode].name, SettingsValue::ofSetting(Setting::EndOfData));
    return file.result();
}

} // namespace nimbrel
