// The field reader and the line writer of the settings files, on their own.
#include "settings/SettingsFormat.h"

#include <QRandomGenerator>
#include <QTest>

using namespace nimbrel;

// Makes the enum usable as a test table column, which problem_data() and problem() rely on. The
// macro has to stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(nimbrel::ValueProblem)

namespace
{

// Pairs as "value|KEY" lines, so that tables stay readable.
QStringList pairsOf(const SettingsFields &fields)
{
    QStringList out;
    // The value comes first, as in the file. The bar cannot be mistaken for data, because no row
    // and no random input in these tests holds one.
    for (const SettingsPair &p : fields.pairs)
        out << p.value + QLatin1Char('|') + p.key;
    return out;
}

// Space and tab only: a NUL or a Latin-1 byte such as 0xe9 counts as field text.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// The reading rules, applied a character at a time.
QStringList plainReading(const QByteArray &bytes, bool *keyless)
{
    // All fields are first gathered in one flat list, without regard to which line they stood on,
    // and paired up only at the end. That is why a value and its key may sit on different lines.
    QStringList fields;
    qsizetype pos = 0;
    // True at the start of the input and after a line end, false after a comma. Only while it is
    // true may line ends be skipped as blank lines. In "a,\r\nMEMBER" the line end after the comma
    // therefore closes an empty field, giving the fields "a", "" and "MEMBER".
    bool atLineStart = true;
    const qsizetype n = bytes.size();
    const auto lineEnd = [&] {
        // CR LF is taken as one line end, a lone CR or a lone LF as one each.
        pos += bytes.mid(pos, 2) == "\r\n" ? 2 : 1;
        atLineStart = true;
    };
    while (true) {
        // Blanks before a field are dropped anywhere, also after a comma, so an opening quote is
        // still recognised behind them.
        while (pos < n && (isBlank(bytes[pos]) || (atLineStart && isLineEnd(bytes[pos])))) {
            if (isLineEnd(bytes[pos]))
                lineEnd();
            else
                ++pos;
        }
        // Checked before a field is begun, so a comma at the very end of the input adds no empty
        // field: "a, MEMBER," gives two fields, not three.
        if (pos >= n)
            break;
        QByteArray field;
        if (bytes[pos] == '"') {
            // Commas and line ends are plain text in here, and there is no escape for a quote: the
            // next one closes the field. Without a closing quote the field takes the rest of the
            // input.
            for (++pos; pos < n && bytes[pos] != '"'; ++pos)
                field += bytes[pos];
            // Steps over the closing quote and drops whatever follows it up to the separator.
            // After an unclosed quote pos becomes n + 1, so every later check has to compare with
            // < or >= and not test for equality with n.
            for (++pos; pos < n && bytes[pos] != ',' && !isLineEnd(bytes[pos]); ++pos) {
            }
        } else {
            for (; pos < n && bytes[pos] != ',' && !isLineEnd(bytes[pos]); ++pos)
                field += bytes[pos];
            // Only unquoted fields lose their end blanks; quoted ones keep theirs.
            while (!field.isEmpty() && isBlank(field.back()))
                field.chop(1);
        }
        fields << QString::fromLatin1(field);
        // The separator is consumed here. A comma keeps the next field on the same line, so a line
        // end right after it is not skipped.
        if (pos < n && bytes[pos] == ',') {
            ++pos;
            atLineStart = false;
        } else if (pos < n) {
            lineEnd();
        }
    }
    QStringList pairs;
    // The bound leaves out an odd last field, which has no key and is reported through keyless
    // instead. Three fields "a", "MEMBER", "b" give the one pair "a|MEMBER" and keyless set.
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2)
        pairs << fields[i] + QLatin1Char('|') + fields[i + 1].toUpper();
    *keyless = fields.size() % 2 != 0;
    return pairs;
}

} // namespace

// Checks the settings text format from both sides. Fixed tables pin down how readSettingsFields()
// splits bytes into pairs, and random inputs compare it with plainReading(), the slow model above.
// Further tables cover key lookup through readTableValues(), the search for control bytes, the
// values that cannot be written, and whole numbers. The writer is compared with exact lines, then
// its output is fed back to the reader, which ties the two halves together. Each slot with a
// _data() partner runs once per row of that table.
class TestSettingsFormat : public QObject
{
    Q_OBJECT

private slots:
    // Here keyless means that the number of fields is odd, so the last value has no key. The text
    // column is a QString which reader() turns into Latin-1 bytes, so rows must stay within that
    // range.
    void reader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pairs");
        QTest::addColumn<bool>("keyless");

        QTest::newRow("one line") << "member1, MEMBER\r\n"
                                  << QStringList{"member1|MEMBER"} << false;
        QTest::newRow("no final line end")
            << "member1, MEMBER" << QStringList{"member1|MEMBER"} << false;
        QTest::newRow("empty file") << "" << QStringList{} << false;
        QTest::newRow("only line ends and blanks") << "\r\n  \r\n\t\r\n" << QStringList{} << false;
        QTest::newRow("number form") << " 44 , DELIMIT\r\n" << QStringList{"44|DELIMIT"} << false;
        QTest::newRow("empty value") << ", V2NAME\r\n" << QStringList{"|V2NAME"} << false;
        QTest::newRow("blanks only value") << "   , V2NAME\r\n" << QStringList{"|V2NAME"} << false;
        QTest::newRow("blanks and tabs around") << " \t lab user \t,\t MEMBER \r\n"
                                                << QStringList{"lab user|MEMBER"} << false;
        QTest::newRow("key upper-cased") << "a, Member\r\n" << QStringList{"a|MEMBER"} << false;
        QTest::newRow("quoted comma") << "\"a,b\", MEMBER\r\n"
                                      << QStringList{"a,b|MEMBER"} << false;
        QTest::newRow("blanks inside quotes kept") << "  \" a,b \" , MEMBER\r\n"
                                                   << QStringList{" a,b |MEMBER"} << false;
        // The counterpart of the unquoted blanks above: inside quotes they are the value, outside
        // they leave it empty.
        QTest::newRow("only blanks inside quotes") << "\" \t \", MEMBER\r\n"
                                                   << QStringList{" \t |MEMBER"} << false;
        QTest::newRow("text after closing quote dropped") << "\"a\"bc, MEMBER\r\n"
                                                          << QStringList{"a|MEMBER"} << false;
        // A quote opens a quoted field only as the first character after the blanks; later it is
        // ordinary text.
        QTest::newRow("quote inside unquoted field") << "a\"b, MEMBER\r\n"
                                                     << QStringList{"a\"b|MEMBER"} << false;
        QTest::newRow("quoted field spans a line end") << "\"a\r\nb\", MEMBER\r\n"
                                                       << QStringList{"a\r\nb|MEMBER"} << false;
        // The one field swallows both lines, commas and keys included, so there is a single value
        // and no pair.
        QTest::newRow("unclosed quote runs to the end") << "\"a, MEMBER\r\nb, FEEDUSER\r\n"
                                                        << QStringList{} << true;
        // One unquoted comma shifts every later pair. The fields are a, b, MEMBER, c, FEEDUSER,
        // which pair up as a with B and MEMBER with C, and leave FEEDUSER without a partner.
        QTest::newRow("comma splits an unquoted value") << "a,b, MEMBER\r\nc, FEEDUSER\r\n"
                                                        << QStringList{"a|B", "MEMBER|C"} << true;
        QTest::newRow("pairs across lines") << "a\r\nMEMBER, b\r\nFEEDUSER\r\n"
                                            << QStringList{"a|MEMBER", "b|FEEDUSER"} << false;
        QTest::newRow("blank lines hold no field")
            << "a, MEMBER\r\n\r\n   \r\nb, FEEDUSER\r\n\r\n"
            << QStringList{"a|MEMBER", "b|FEEDUSER"} << false;
        // The fields are "a", "" and "MEMBER": the empty one becomes the key of "a", and MEMBER is
        // left over.
        QTest::newRow("comma before line end leaves an empty field") << "a,\r\nMEMBER\r\n"
                                                                     << QStringList{"a|"} << true;
        QTest::newRow("lone CR and lone LF end lines")
            << "a, MEMBER\rb, FEEDUSER\nc, V0NAME"
            << QStringList{"a|MEMBER", "b|FEEDUSER", "c|V0NAME"} << false;
        QTest::newRow("odd field count") << "a, MEMBER\r\nb\r\n" << QStringList{"a|MEMBER"} << true;
        QTest::newRow("trailing comma at the end")
            << "a, MEMBER," << QStringList{"a|MEMBER"} << false;
        // The literal is split after \xb0 because C is a hex digit too and would otherwise be read
        // as part of the escape.
        QTest::newRow("latin-1 text") << QString::fromLatin1("\xb0"
                                                             "C, V0NAME\r\n")
                                      << QStringList{QString::fromLatin1("\xb0"
                                                                         "C|V0NAME")}
                                      << false;
        // Long fields, ending at every offset and with every kind of end.
        QTest::newRow("long fields, ends at every offset")
            << "abcdefgh, KEY1\r\nabcdefghi\r\nKEY2,abcdefghijklmno\rKEY3\nabcdefghijklmnop,KEY4"
            << QStringList{"abcdefgh|KEY1", "abcdefghi|KEY2", "abcdefghijklmno|KEY3",
                           "abcdefghijklmnop|KEY4"}
            << false;
        // The commas and the line end belong to the value, while the tail text after the closing
        // quote is dropped.
        QTest::newRow("long quoted field")
            << "\"a long value, with commas,\r\nand a line end\" tail text, MEMBER"
            << QStringList{"a long value, with commas,\r\nand a line end|MEMBER"} << false;
        QTest::newRow("long unclosed quote")
            << "\"abcdefghijklmnopqrstuvwxyz, MEMBER" << QStringList{} << true;
    }

    void reader()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, pairs);
        QFETCH(bool, keyless);
        const SettingsFields fields = readSettingsFields(text.toLatin1());
        QCOMPARE(pairsOf(fields), pairs);
        QCOMPARE(fields.keylessValue, keyless);
    }

    // The reader against a plain reading of its rules, a character at a time, on inputs
    // made of the characters that matter to it.
    void readerAgreesWithItsRules()
    {
        // A fixed seed gives the same 2000 inputs on every run, so a failure can be repeated.
        QRandomGenerator random(20261222);
        // A char array and not a string literal: the NUL is a real member, and sizeof counts
        // exactly the ten characters with no terminator added.
        const char alphabet[] = {'a', 'B', ' ', '\t', ',', '"', '\r', '\n', '\0', '\xe9'};
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes;
            // The length is drawn once, from 0 to 59, so empty inputs occur as well.
            for (int i = int(random.bounded(60)); i > 0; --i)
                bytes += alphabet[random.bounded(int(sizeof alphabet))];
            const SettingsFields fields = readSettingsFields(bytes);
            bool keyless = false;
            // This call also sets keyless, so it has to come before the comparison below.
            QCOMPARE(pairsOf(fields), plainReading(bytes, &keyless));
            QCOMPARE(fields.keylessValue, keyless);
        }
    }

    void keysOfATable_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("key"); // -1: none of the table
        // The number is the position of the key in the array of keysOfATable(), so FEEDPASSWORD is
        // 2. Reordering that array means renumbering these rows.
        QTest::newRow("as written") << QByteArray("v, FEEDPASSWORD") << 2;
        QTest::newRow("lower case") << QByteArray("v, v3name") << 10;
        QTest::newRow("mixed case") << QByteArray("v, fEeDuSeR") << 1;
        // Byte 0xdf is the sharp s. Upper-casing makes two letters of it, so the 11 bytes of the
        // key match the 12 letters of FEEDPASSWORD.
        QTest::newRow("a sharp s upper-cases to SS") << QByteArray("v, feedpa\xdfword") << 2;
        // The explicit length keeps the NUL in the array, and the literal's own terminator after
        // it; without a length the text would stop at the first NUL and match MEMBER.
        QTest::newRow("a NUL byte is no padding") << QByteArray("v, MEMBER\0", 11) << -1;
        QTest::newRow("one letter short") << QByteArray("v, MEMBE") << -1;
        QTest::newRow("a key of another table") << QByteArray("v, PORT") << -1;
        // Well formed, but the table ends at slot 4.
        QTest::newRow("slot 5") << QByteArray("v, V5USED") << -1;
        QTest::newRow("an accent is no letter") << QByteArray("v, M\xc9MBER") << -1;
        QTest::newRow("longer than any key") << QByteArray("v, FEEDPASSWORDFEEDPASSWORD") << -1;
    }

    void keysOfATable()
    {
        static constexpr SettingsKey keys[] = {
            SettingsKey("MEMBER"), SettingsKey("FEEDUSER"), SettingsKey("FEEDPASSWORD"),
            SettingsKey("V0USED"), SettingsKey("V0NAME"),   SettingsKey("V1USED"),
            SettingsKey("V1NAME"), SettingsKey("V2USED"),   SettingsKey("V2NAME"),
            SettingsKey("V3USED"), SettingsKey("V3NAME"),   SettingsKey("V4USED"),
            SettingsKey("V4NAME"),
        };
        static constexpr SettingsKeyTable table(keys);
        QFETCH(QByteArray, text);
        QFETCH(int, key);
        const TableValues values = readTableValues(text, table);
        // Looks up every key, not just the expected one, so a value that turns up under a second
        // key fails too. An absent key must give an empty optional, which is not the same as an
        // empty string.
        for (int i = 0; i < int(std::size(keys)); ++i)
            QCOMPARE(values.value(text, i), i == key ? std::optional<QString>(QStringLiteral("v"))
                                                     : std::optional<QString>());
    }

    void controlBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("control");
        const QByteArray text = "member one, MEMBER\r\n\tfeed\tpath\t, FEEDUSER\r\n";
        QTest::newRow("text, tabs and line ends") << text << false;
        QByteArray high;
        // An int counter, since a char could not reach the end value 0x100.
        for (int c = 0x80; c < 0x100; ++c)
            high += char(c);
        QTest::newRow("every byte from 0x80") << high << false;
        // The first byte, places on both sides of offsets 8 and 16, and 40, the last letter before
        // the final line end of the 43 bytes.
        for (int at : {0, 1, 7, 8, 9, 15, 16, 40}) {
            // NUL, the last code below the space, and DEL.
            for (char c : {'\0', '\x1f', '\x7f'}) {
                QByteArray bytes = text;
                bytes[at] = c;
                QTest::addRow("0x%02x at %d", int(c), at) << bytes << true;
            }
        }
    }

    void controlBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, control);
        QCOMPARE(holdsControlBytes(bytes), control);
    }

    // A quote is a problem only where the reader would take it for a delimiter, since the format
    // has no way to escape one. The rows go through that case by case.
    void problem_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<ValueProblem>("problem");

        QTest::newRow("plain") << "member1" << ValueProblem::None;
        QTest::newRow("empty") << "" << ValueProblem::None;
        QTest::newRow("comma") << "a,b" << ValueProblem::None;
        QTest::newRow("quote inside") << "a\"b" << ValueProblem::None;
        QTest::newRow("leading quote") << "\"a" << ValueProblem::LeadingQuote;
        // The reader skips blanks before a field, so this quote would still open a quoted one.
        QTest::newRow("leading quote after blanks") << "  \"a" << ValueProblem::LeadingQuote;
        // The comma forces quotes around the value, and the inner quote would then close them
        // early.
        QTest::newRow("comma and quote") << "a,\"b" << ValueProblem::QuoteAndComma;
        QTest::newRow("line break and quote") << "a\r\n\"b" << ValueProblem::QuoteAndLineEnd;
        QTest::newRow("latin-1") << QString::fromLatin1("caf\xe9 \xff") << ValueProblem::None;
        QTest::newRow("beyond latin-1")
            << QStringLiteral("5 \u20ac") << ValueProblem::NotInCodePage;
        // Stored as two UTF-16 units, neither of which fits in Latin-1.
        QTest::newRow("beyond 16 bits")
            << QStringLiteral("\U0001F321") << ValueProblem::NotInCodePage;
    }

    void problem()
    {
        QFETCH(QString, value);
        QFETCH(ValueProblem, problem);
        QCOMPARE(settingsValueProblem(value), problem);
    }

    void firstCharacterOutside_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("character"); // 0: none
        QTest::newRow("empty") << QString() << 0u;
        QTest::newRow("all of latin-1") << QString::fromLatin1("\x01 a\xff") << 0u;
        QTest::newRow("the first of two") << QStringLiteral("a\u0142\u20ac") << 0x142u;
        // The two surrogates are joined into one code point; reporting the first half alone would
        // give 0xD83C.
        QTest::newRow("a pair is one character") << QStringLiteral("\U0001F321x") << 0x1F321u;
        QTest::newRow("a lone surrogate") << QString(QChar(0xD800)) << 0xD800u;
    }

    void firstCharacterOutside()
    {
        QFETCH(QString, text);
        QFETCH(uint, character);
        // Zero can stand for "none" because U+0000 is itself within Latin-1 and so is never a
        // character outside it.
        QCOMPARE(uint(firstCharacterOutsideCodePage(text).value_or(0)), character);
    }

    void writer()
    {
        QCOMPARE(settingsTextLine(QStringLiteral("member1"), QLatin1StringView("MEMBER")),
                 QStringLiteral("member1, MEMBER\r\n"));
        QCOMPARE(settingsTextLine(QString(), QLatin1StringView("V2NAME")),
                 QStringLiteral(", V2NAME\r\n"));
        // A blank alone brings no quotes, unlike the comma in the next case.
        QCOMPARE(settingsTextLine(QStringLiteral(" "), QLatin1StringView("PORT")),
                 QStringLiteral(" , PORT\r\n"));
        QCOMPARE(settingsTextLine(QStringLiteral("a,b"), QLatin1StringView("MEMBER")),
                 QStringLiteral("\"a,b\", MEMBER\r\n"));
        // A number gets a blank on both sides, while text is written as it is.
        QCOMPARE(settingsNumberLine(44, QLatin1StringView("DELIMIT")),
                 QStringLiteral(" 44 , DELIMIT\r\n"));
        QCOMPARE(settingsNumberLine(0, QLatin1StringView("V2USED")),
                 QStringLiteral(" 0 , V2USED\r\n"));
        // The minus sign takes the place of the leading blank.
        QCOMPARE(settingsNumberForm(-5), QStringLiteral("-5 "));
        // The smallest int has no positive counterpart, so a form built by negating the number
        // would overflow here.
        QCOMPARE(settingsNumberForm(std::numeric_limits<int>::min()),
                 QStringLiteral("-2147483648 "));
        // An unset number leaves the value empty, which keeps it apart from a written 0.
        QCOMPARE(settingsUnsetLine(QLatin1StringView("V3USED")), QStringLiteral(", V3USED\r\n"));
    }

    // Whatever the writer accepts, the reader gives back whole, but for the end blanks of a
    // value written without quotes.
    void writtenValueReadsBack_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "member1"
                               << "member1";
        // Written without quotes, so the reader skips the blank as padding and an empty value
        // remains.
        QTest::newRow("single space") << " "
                                      << "";
        QTest::newRow("end blanks") << "  lab user "
                                    << "lab user";
        QTest::newRow("comma") << "a,b"
                               << "a,b";
        QTest::newRow("only a comma") << ","
                                      << ",";
        // Quoted for its comma, so its blanks come back too.
        QTest::newRow("comma and end blanks") << " a, b "
                                              << " a, b ";
        QTest::newRow("quote inside") << "say \"hi\""
                                      << "say \"hi\"";
        // Has to be written in quotes, or the line end would split the value into two fields.
        QTest::newRow("line break") << "a\r\nb"
                                    << "a\r\nb";
        // Text that looks like a number must come back digit for digit, not normalised to 9600.
        QTest::newRow("leading zeros") << "0009600"
                                       << "0009600";
        QTest::newRow("plus sign") << "+5"
                                   << "+5";
    }

    void writtenValueReadsBack()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        // The round trip is promised only for values without a problem, so a row that breaks this
        // fails here first.
        QCOMPARE(settingsValueProblem(value), ValueProblem::None);
        // The second line shows that the value ends where it should: a quote or comma that leaked
        // out would shift or swallow the next pair.
        const QString file =
            settingsTextLine(value, QLatin1StringView("MEMBER")) +
            settingsTextLine(QStringLiteral("next"), QLatin1StringView("FEEDUSER"));
        const SettingsFields fields = readSettingsFields(file.toLatin1());
        QCOMPARE(pairsOf(fields), (QStringList{expected + QStringLiteral("|MEMBER"),
                                               QStringLiteral("next|FEEDUSER")}));
        QVERIFY(!fields.keylessValue);
    }

    void wholeNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("number");
        QTest::newRow("44") << "44" << true << 44;
        QTest::newRow("leading zeros") << "044" << true << 44;
        QTest::newRow("plus") << "+44" << true << 44;
        QTest::newRow("minus") << "-1" << true << -1;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("sign alone") << "-" << false << 0;
        QTest::newRow("decimal point") << "44.0" << false << 0;
        QTest::newRow("letters") << "x" << false << 0;
        QTest::newRow("inner blank") << "4 4" << false << 0;
        // Beyond the range of a 32-bit int, so it is refused and not wrapped or clamped.
        QTest::newRow("too large") << "99999999999" << false << 0;
    }

    void wholeNumber()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, number);
        int got = 0;
        QCOMPARE(parseWholeNumber(text, &got), ok);
        // On failure the number is not looked at, so the 0 in those rows is only a filler.
        if (ok)
            QCOMPARE(got, number);
    }
};

// Runs on a core application without a GUI. The .moc include is needed because the Q_OBJECT class
// is defined in this source file.
QTEST_GUILESS_MAIN(TestSettingsFormat)
#include "TestSettingsFormat.moc"
