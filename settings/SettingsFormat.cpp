/*
 * Splits a settings file's bytes into fields in one scan, forEachField, on which both readers
 * stand: one decodes each pair, the other keeps byte ranges for the keys of a table, which mean
 * something only beside the bytes they came from. Writing goes through the append functions, and
 * those that return a line wrap them. settingsValueProblem names the values that would not read
 * back whole; the append functions do not ask it, so their caller must. Nothing is kept between
 * calls.
 */
#include "settings/SettingsFormat.h"

#include <algorithm>

namespace nimbrel
{

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Where the field that goes on at pos ends: at the next comma or line end, or at the end.
qsizetype fieldEndFrom(QByteArrayView s, qsizetype pos)
{
    // Stops on the separator without passing it, so that the caller can tell a comma from a line
    // end.
    while (pos < s.size() && s[pos] != ',' && !isLineEnd(s[pos]))
        ++pos;
    return pos;
}

// Calls visit(begin, end) with each field of s, in order, as the range s[begin, end).
template <typename Visit> void forEachField(QByteArrayView s, Visit &&visit)
{
    const qsizetype n = s.size();
    // CR LF counts as one line end.
    const auto lineEndLength = [&](qsizetype pos) {
        return s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n' ? 2 : 1;
    };
    qsizetype pos = 0;
    // A line end met here is skipped as an empty line, but after a comma it ends an empty field.
    // So ", KEY" gives an empty value and its key, and "5," followed by a line end gives "5" and
    // an empty field.
    bool atLineStart = true;
    for (;;) {
        while (pos < n) {
            if (atLineStart && isLineEnd(s[pos]))
                pos += lineEndLength(pos); // a line holding only blanks holds no field
            else if (isBlank(s[pos]))
                ++pos;
            else
                break;
        }
        // Bytes that end right after a comma give no last empty field: "5," is one field, not two.
        if (pos >= n)
            break;

        qsizetype begin = pos;
        qsizetype end = n;
        if (s[pos] == '"') {
            // The quotes say where the value ends, so the blanks inside them belong to it;
            // what follows the closing quote up to the field's end is dropped.
            begin = pos + 1;
            const qsizetype quote = s.indexOf('"', begin);
            end = quote < 0 ? n : quote;
            // Commas between the quotes are already behind, so the search for the field's end
            // begins after the closing quote: in "a,b" x, K it stops at the comma before K.
            // Without a closing quote the scan ends here.
            pos = end < n ? fieldEndFrom(s, end + 1) : n;
        } else {
            pos = fieldEndFrom(s, pos);
            end = pos;
            while (end > begin && isBlank(s[end - 1]))
                --end;
        }
        visit(begin, end);

        if (pos < n) {
            atLineStart = s[pos] != ',';
            pos += atLineStart ? lineEndLength(pos) : 1;
        }
    }
}

// Control bytes other than tab and the line ends.
bool isControl(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes below
    // 0x20; the cast keeps accented letters out.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t' && !isLineEnd(c)) || b == 0x7F;
}

bool needsQuotes(const QString &value)
{
    return value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('\r')) ||
           value.contains(QLatin1Char('\n'));
}

} // namespace

SettingsFields readSettingsFields(QByteArrayView bytes)
{
    SettingsFields result;
    // Tells "no value waits for its key" from an empty value, whose begin is 0 or more.
    qsizetype value = -1;
    qsizetype valueEnd = 0;
    forEachField(bytes, [&](qsizetype begin, qsizetype end) {
        if (value < 0) {
            value = begin;
            valueEnd = end;
            return;
        }
        result.pairs.append({QString::fromLatin1(bytes.sliced(value, valueEnd - value)),
                             QString::fromLatin1(bytes.sliced(begin, end - begin)).toUpper()});
        value = -1;
    });
    result.keylessValue = value >= 0;
    return result;
}

TableValues readTableValues(QByteArrayView bytes, const SettingsKeyTable &keys)
{
    TableValues result;
    TableValues::Range value;
    bool haveValue = false;
    forEachField(bytes, [&](qsizetype begin, qsizetype end) {
        if (!haveValue) {
            value = {begin, end};
            haveValue = true;
            return;
        }
        // A key named twice keeps its last pair's range. A pair with an unknown key still uses up
        // its two fields, so the pairing stays in step.
        if (const int i = keys.indexOf(bytes.sliced(begin, end - begin)); i >= 0)
            result.ranges[i] = value;
        haveValue = false;
    });
    result.keylessValue = haveValue;
    return result;
}

bool TableValues::refused(QByteArrayView bytes, int key) const
{
    const Range &range = ranges[key];
    return range.begin >= 0 &&
           holdsControlBytes(bytes.sliced(range.begin, range.end - range.begin));
}

// The bytes must be the ones readTableValues scanned. An empty field gives an empty text, not an
// unset one.
std::optional<QString> TableValues::value(QByteArrayView bytes, int key) const
{
    const Range &range = ranges[key];
    if (range.begin < 0 || refused(bytes, key))
        return std::nullopt;
    return QString::fromLatin1(bytes.sliced(range.begin, range.end - range.begin));
}

QList<FileDamage> textDamage(QByteArrayView bytes, const TableValues &table,
                             const SettingsKeyTable &keys)
{
    QList<FileDamage> damage;
    for (int i = 0; i < int(keys.keys().size()); ++i) {
        if (table.refused(bytes, i))
            damage << FileDamage{FileDamage::Kind::ControlCharacter, QString(keys.keys()[i].name)};
    }
    // Control bytes that stand in no value taken: in a key, say, or between the lines.
    if (damage.isEmpty() && holdsControlBytes(bytes))
        damage << FileDamage{FileDamage::Kind::NotText, {}};
    return damage;
}

bool holdsControlBytes(QByteArrayView bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), isControl);
}

ValueProblem settingsValueProblem(const QString &value)
{
    // The reader drops blanks before it looks for a quote, so a quote after leading blanks counts
    // as leading too.
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    const auto first = std::find_if_not(value.begin(), value.end(), blank);
    if (first != value.end() && *first == QLatin1Char('"'))
        return ValueProblem::LeadingQuote;
    // A quote further in is harmless in an unquoted field. A comma or line end forces quotes
    // around the value, and the inner one would then close it early: a"b,c would read back as a.
    if (value.contains(QLatin1Char('"'))) {
        if (value.contains(QLatin1Char(',')))
            return ValueProblem::QuoteAndComma;
        if (needsQuotes(value))
            return ValueProblem::QuoteAndLineEnd;
    }
    if (firstCharacterOutsideCodePage(value))
        return ValueProblem::NotInCodePage;
    // Within the code page by now, so its Latin-1 bytes are the file's.
    if (holdsControlBytes(value.toLatin1()))
        return ValueProblem::ControlCharacter;
    return ValueProblem::None;
}

std::optional<char32_t> firstCharacterOutsideCodePage(QStringView text)
{
    if (QtPrivate::isLatin1(text))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.unicode() <= 0xFF)
            continue;
        // A surrogate pair is one character; a lone surrogate stands for itself.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            return QChar::surrogateToUcs4(c, text.at(i + 1));
        return c.unicode();
    }
    return std::nullopt;
}

namespace
{

void appendKey(QString &text, QLatin1StringView key)
{
    text += QLatin1String(", ");
    text += key;
    text += QLatin1String(kLineEnd);
}

} // namespace

void appendSettingsTextLine(QString &text, const QString &value, QLatin1StringView key,
                            bool quoted)
{
    quoted = quoted || needsQuotes(value);
    if (quoted)
        text += QLatin1Char('"');
    text += value;
    if (quoted)
        text += QLatin1Char('"');
    appendKey(text, key);
}

void appendSettingsNumberForm(QString &text, int number)
{
    // Through qint64, so the lowest int has digits too.
    qint64 magnitude = number < 0 ? -qint64(number) : qint64(number);
    char digits[24];
    // The digits are laid down from the buffer's end, last one first; the do loop gives 0 its one
    // digit. The longest form, -2147483648 and its blank, takes 12 of the 24 characters.
    char *at = digits + sizeof digits;
    *--at = ' ';
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    *--at = number < 0 ? '-' : ' ';
    text += QLatin1StringView(at, digits + sizeof digits);
}

void appendSettingsNumberLine(QString &text, int number, QLatin1StringView key)
{
    appendSettingsNumberForm(text, number);
    appendKey(text, key);
}

void appendSettingsUnsetLine(QString &text, QLatin1StringView key)
{
    appendKey(text, key);
}

QString settingsTextLine(const QString &value, QLatin1StringView key)
{
    QString line;
    appendSettingsTextLine(line, value, key);
    return line;
}

QString settingsNumberForm(int number)
{
    QString form;
    appendSettingsNumberForm(form, number);
    return form;
}

QString settingsNumberLine(int number, QLatin1StringView key)
{
    QString line;
    appendSettingsNumberLine(line, number, key);
    return line;
}

QString settingsUnsetLine(QLatin1StringView key)
{
    QString line;
    appendSettingsUnsetLine(line, key);
    return line;
}

// The characters are checked first because toInt alone would also take blanks around the number.
// The form " 44 " still passes once read from a file, as the reader drops its blanks.
bool parseWholeNumber(const QString &text, int *number)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    if (i == text.size())
        return false;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text.at(j) < QLatin1Char('0') || text.at(j) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // A number outside int, such as 2147483648, fails here and leaves *number as it was. A null
    // number just asks whether the text would do.
    if (ok && number)
        *number = value;
    return ok;
}

} // namespace nimbrel
