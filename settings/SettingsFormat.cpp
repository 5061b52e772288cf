#include "settings/SettingsFormat.h"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>

namespace nimbrel
{

namespace
{

// What a character means to the reader. Below Comma, a character belongs to a field.
enum CharClass : unsigned char { Text, Blank, Control, Quote, Comma, LineEnd };

struct CharClasses {
    CharClass of[256];
};

constexpr CharClasses kCharClasses = [] {
    CharClasses classes{};
    for (int c = 0; c < 0x20; ++c)
        classes.of[c] = Control;
    classes.of[0x7F] = Control;
    classes.of[int(' ')] = Blank;
    classes.of[int('\t')] = Blank;
    classes.of[int('"')] = Quote;
    classes.of[int(',')] = Comma;
    classes.of[int('\r')] = LineEnd;
    classes.of[int('\n')] = LineEnd;
    return classes;
}();

CharClass charClass(char c)
{
    return kCharClasses.of[static_cast<unsigned char>(c)];
}

// The bytes of a file eight at a time: each step is one test, where a byte at a time takes
// two per byte (and the fuzzing build pays for every test). Each function gives the high
// bit of every byte of word that passes.
constexpr quint64 kOnes = 0x0101010101010101ULL;
constexpr quint64 kHighBits = 0x8080808080808080ULL;

quint64 zeroBytes(quint64 word)
{
    // No carry crosses a byte: (x & 0x7F) + 0x7F is at most 0xFE.
    return ~(((word & ~kHighBits) + ~kHighBits) | word | ~kHighBits);
}

quint64 bytesEqual(quint64 word, char c)
{
    return zeroBytes(word ^ (kOnes * static_cast<unsigned char>(c)));
}

// Bytes below 0x20.
quint64 controlRange(quint64 word)
{
    return ~((word & ~kHighBits) + kOnes * (0x80 - 0x20)) & ~word & kHighBits;
}

quint64 wordAt(const char *s)
{
    quint64 word;
    std::memcpy(&word, s, sizeof word);
    return qFromLittleEndian(word);
}

// Where the field that goes on at pos ends: at the next comma or line end, or at n.
qsizetype fieldEndFrom(const char *s, qsizetype n, qsizetype pos)
{
    for (; pos + 8 <= n; pos += 8) {
        const quint64 word = wordAt(s + pos);
        const quint64 ends =
            bytesEqual(word, ',') | bytesEqual(word, '\r') | bytesEqual(word, '\n');
        if (ends != 0)
            return pos + std::countr_zero(ends) / 8;
    }
    while (pos < n && charClass(s[pos]) < Comma)
        ++pos;
    return pos;
}

// The next double quote at or after pos, or n.
qsizetype quoteFrom(const char *s, qsizetype n, qsizetype pos)
{
    for (; pos + 8 <= n; pos += 8) {
        if (const quint64 quotes = bytesEqual(wordAt(s + pos), '"'); quotes != 0)
            return pos + std::countr_zero(quotes) / 8;
    }
    while (pos < n && s[pos] != '"')
        ++pos;
    return pos;
}

// Calls visit(begin, end) with each field of s[0, n), in order, as the range s[begin, end).
template <typename Visit> void forEachField(const char *s, qsizetype n, Visit &&visit)
{
    // CR LF counts as one line end.
    const auto lineEndLength = [&](qsizetype pos) {
        return s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n' ? 2 : 1;
    };
    qsizetype pos = 0;
    bool atLineStart = true;
    for (;;) {
        CharClass cls = Text;
        for (; pos < n; ++pos) {
            cls = charClass(s[pos]);
            if (cls == LineEnd && atLineStart)
                pos += lineEndLength(pos) - 1; // a line holding only blanks holds no field
            else if (cls != Blank)
                break;
        }
        if (pos >= n)
            break;

        qsizetype begin = pos;
        qsizetype end = n;
        if (cls == Quote) {
            // The quotes say where the value ends, so the blanks inside them belong to it;
            // what follows the closing quote up to the field's end is dropped.
            begin = pos + 1;
            end = quoteFrom(s, n, begin);
            pos = end < n ? fieldEndFrom(s, n, end + 1) : n;
        } else {
            pos = fieldEndFrom(s, n, pos);
            end = pos;
            while (end > begin && charClass(s[end - 1]) == Blank)
                --end;
        }
        visit(begin, end);

        if (pos < n) {
            if (s[pos] == ',') {
                ++pos;
                atLineStart = false;
            } else {
                pos += lineEndLength(pos);
                atLineStart = true;
            }
        }
    }
}

// Bytes from 'a' to 'z'.
quint64 lowerCaseLetters(quint64 word)
{
    const quint64 low = word & ~kHighBits;
    const quint64 fromA = low + kOnes * (0x80 - 'a');
    const quint64 pastZ = low + kOnes * (0x80 - 'z' - 1);
    return fromA & ~pastZ & ~word & kHighBits;
}

// Where key, upper-cased, stands in keys; -1 when it is none of them.
qsizetype keyIndex(const char *key, qsizetype size, const SettingsKeyTable &table)
{
    if (size == 0 || size > 16)
        return -1; // upper-casing never shortens a text, and no key is that long
    quint64 packed[2] = {0, 0};
    std::memcpy(packed, key, size_t(size));
    if (((packed[0] | packed[1]) & kHighBits) == 0) {
        for (quint64 &word : packed) {
            word = qFromLittleEndian(word);
            word -= lowerCaseLetters(word) >> 2; // 0x80 >> 2: a letter's case bit
        }
        return table.find(packed, size);
    }
    // Upper-casing a character beyond ASCII may give ASCII, even two of them (a sharp s
    // becomes SS). Rare, so only then is the key upper-cased the slow way.
    const QString upper = QString::fromLatin1(key, size).toUpper();
    const std::span<const SettingsKey> keys = table.keys();
    for (qsizetype i = 0; i < qsizetype(keys.size()); ++i) {
        if (keys[i].name == upper)
            return i;
    }
    return -1;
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
    const char *const s = bytes.data();
    qsizetype value = -1;
    qsizetype valueEnd = 0;
    forEachField(s, bytes.size(), [&](qsizetype begin, qsizetype end) {
        if (value < 0) {
            value = begin;
            valueEnd = end;
            return;
        }
        result.pairs.append({QString::fromLatin1(s + value, valueEnd - value),
                             QString::fromLatin1(s + begin, end - begin).toUpper()});
        value = -1;
    });
    result.keylessValue = value >= 0;
    return result;
}

TableValues readTableValues(QByteArrayView bytes, const SettingsKeyTable &keys)
{
    TableValues result;
    TableValues::Range *const ranges = result.ranges.data();
    const char *const s = bytes.data();
    TableValues::Range value;
    bool haveValue = false;
    forEachField(s, bytes.size(), [&](qsizetype begin, qsizetype end) {
        if (!haveValue) {
            value = {begin, end};
            haveValue = true;
            return;
        }
        if (const qsizetype i = keyIndex(s + begin, end - begin, keys); i >= 0)
            ranges[i] = value;
        haveValue = false;
    });
    result.keylessValue = haveValue;
    return result;
}

std::optional<QString> TableValues::value(QByteArrayView bytes, int key) const
{
    const Range &range = ranges[key];
    if (range.begin < 0)
        return std::nullopt;
    return QString::fromLatin1(bytes.data() + range.begin, range.end - range.begin);
}

bool holdsControlBytes(QByteArrayView bytes)
{
    const char *const s = bytes.data();
    const qsizetype n = bytes.size();
    qsizetype pos = 0;
    for (; pos + 8 <= n; pos += 8) {
        const quint64 word = wordAt(s + pos);
        const quint64 allowed =
            bytesEqual(word, '\t') | bytesEqual(word, '\r') | bytesEqual(word, '\n');
        if (((controlRange(word) & ~allowed) | bytesEqual(word, '\x7F')) != 0)
            return true;
    }
    for (; pos < n; ++pos) {
        if (charClass(s[pos]) == Control)
            return true;
    }
    return false;
}

ValueProblem settingsValueProblem(const QString &value)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    const auto first = std::find_if_not(value.begin(), value.end(), blank);
    if (first != value.end() && *first == QLatin1Char('"'))
        return ValueProblem::LeadingQuote;
    if (value.contains(QLatin1Char('"'))) {
        if (value.contains(QLatin1Char(',')))
            return ValueProblem::QuoteAndComma;
        if (needsQuotes(value))
            return ValueProblem::QuoteAndLineEnd;
    }
    if (firstCharacterOutsideCodePage(value))
        return ValueProblem::NotInCodePage;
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

void appendSettingsTextLine(QString &text, const QString &value, QLatin1StringView key)
{
    const bool quoted = needsQuotes(value);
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
    if (ok && number)
        *number = value;
    return ok;
}

} // namespace nimbrel
