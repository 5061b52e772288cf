#pragma once

#include <QList>
#include <QString>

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
// of a field are dropped; a field that begins with a double quote runs to the next double
// quote (or to the end), and anything after that quote up to the field's end is dropped.
// A line holding nothing but blanks holds no field. Fields pair up two at a time
// whatever the lines.
SettingsFields readSettingsFields(const QString &text);

// Why a text cannot be written so that it reads back whole.
enum class ValueProblem {
    None,
    LeadingQuote,   // would be read as a quoted field
    QuoteAndComma,  // would need quotes, and a quote cannot stand inside them
    QuoteAndLineEnd // the same, for a line break
};
ValueProblem settingsValueProblem(const QString &value);

inline constexpr char kLineEnd[] = "\r\n";

// value + ", " + key + CR LF; a value that holds a comma or a line break goes in double
// quotes. Only for values whose problem is None.
QString settingsTextLine(const QString &value, const QString &key);
// " 44 " (a minus sign in place of the first blank when negative), ", ", key, CR LF.
QString settingsNumberLine(int number, const QString &key);
// The number form on its own: " 44 ", "-5 ".
QString settingsNumberForm(int number);
// An unset value: ", " + key + CR LF.
QString settingsUnsetLine(const QString &key);

// A whole number in decimal, with an optional sign; nothing else.
bool parseWholeNumber(const QString &text, int *number);

} // namespace nimbrel
