#pragma once

#include "settings/SettingsEvents.h"
#include "settings/SettingsKeys.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// The text form shared by nimbrel.ini and device.ini: one "value, KEY" pair per line,
// read back field by field. Pure functions, so the reader can be fed arbitrary bytes.

struct SettingsPair {
    QString value;
    QString key; // upper-cased
};

struct SettingsFields {
    QList<SettingsPair> pairs;
    bool keylessValue = false; // an odd number of fields: the last value has no key
};

// Commas and line ends (CR LF, CR or LF) end a field; blanks (spaces, tabs) at either end
// of a field are dropped. A field that begins with a double quote (after blanks) runs to
// the next double quote (or to the end) and is what stands between the quotes, blanks
// included; anything after the closing quote up to the field's end is dropped. A line
// holding nothing but blanks holds no field. Fields pair up two at a time whatever the
// lines. The bytes are the files' code page, Latin-1.
SettingsFields readSettingsFields(QByteArrayView bytes);

// What readSettingsFields gives, kept for a file's table of keys: where the last value of
// each key stands in the bytes, so that only those values are decoded. Pairs of other keys
// are skipped.
struct TableValues {
    struct Range {
        qsizetype begin = -1; // -1: no pair has this key
        qsizetype end = -1;
    };
    std::array<Range, kMaxTableKeys> ranges; // in the table's order
    bool keylessValue = false;

    // The value of the key with this index in the table, from the bytes it was read from;
    // unset when no pair has the key or when its value is refused.
    std::optional<QString> value(QByteArrayView bytes, int key) const;
    // The key's value holds control bytes (a NUL, an escape): no setting takes it.
    bool refused(QByteArrayView bytes, int key) const;
};
TableValues readTableValues(QByteArrayView bytes, const SettingsKeyTable &keys);

// Control bytes other than tab and the line ends: a file of random bytes, or one that is
// not a settings file at all, whose fields may still pair up by chance.
bool holdsControlBytes(QByteArrayView bytes);
// What the control bytes of a file damage: each refused value by its key, in the table's
// order; NotText when they stand in no value of the table.
QList<FileDamage> textDamage(QByteArrayView bytes, const TableValues &table,
                             const SettingsKeyTable &keys);

ValueProblem settingsValueProblem(const QString &value);
// The first character of text that the code page cannot hold, as a code point.
std::optional<char32_t> firstCharacterOutsideCodePage(QStringView text);

inline constexpr char kLineEnd[] = "\r\n";

// value + ", " + key + CR LF; a value that holds a comma or a line break goes in double
// quotes. Blanks at a value's ends do not bring quotes: such a value is written as older
// versions wrote it, and reads back without them. Only for values whose problem is None.
QString settingsTextLine(const QString &value, QLatin1StringView key);
// " 44 " (a minus sign in place of the first blank when negative), ", ", key, CR LF.
QString settingsNumberLine(int number, QLatin1StringView key);
// The number form on its own: " 44 ", "-5 ".
QString settingsNumberForm(int number);
// An unset value: ", " + key + CR LF.
QString settingsUnsetLine(QLatin1StringView key);
// The same, appended to a file's text.
// quoted: in double quotes whatever it holds, so that the blanks at its ends read back.
void appendSettingsTextLine(QString &text, const QString &value, QLatin1StringView key,
                            bool quoted = false);
void appendSettingsNumberForm(QString &text, int number);
void appendSettingsNumberLine(QString &text, int number, QLatin1StringView key);
void appendSettingsUnsetLine(QString &text, QLatin1StringView key);

// A whole number in decimal, with an optional sign; nothing else.
bool parseWholeNumber(const QString &text, int *number);

} // namespace nimbrel
