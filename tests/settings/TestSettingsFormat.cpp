// The field reader and the line writer of the settings files, on their own.
#include "settings/SettingsFormat.h"

#include <QTest>

using namespace nimbrel;

Q_DECLARE_METATYPE(nimbrel::ValueProblem)

namespace
{

// Pairs as "value|KEY" lines, so that tables stay readable.
QStringList pairsOf(const SettingsFields &fields)
{
    QStringList out;
    for (const SettingsPair &p : fields.pairs)
        out << p.value + QLatin1Char('|') + p.key;
    return out;
}

} // namespace

class TestSettingsFormat : public QObject
{
    Q_OBJECT

private slots:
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
        QTest::newRow("blanks inside quotes dropped") << "\" a,b \", MEMBER\r\n"
                                                      << QStringList{"a,b|MEMBER"} << false;
        QTest::newRow("text after closing quote dropped") << "\"a\"bc, MEMBER\r\n"
                                                          << QStringList{"a|MEMBER"} << false;
        QTest::newRow("quote inside unquoted field") << "a\"b, MEMBER\r\n"
                                                     << QStringList{"a\"b|MEMBER"} << false;
        QTest::newRow("quoted field spans a line end") << "\"a\r\nb\", MEMBER\r\n"
                                                       << QStringList{"a\r\nb|MEMBER"} << false;
        QTest::newRow("unclosed quote runs to the end") << "\"a, MEMBER\r\nb, FEEDUSER\r\n"
                                                        << QStringList{} << true;
        QTest::newRow("comma splits an unquoted value") << "a,b, MEMBER\r\nc, FEEDUSER\r\n"
                                                        << QStringList{"a|B", "MEMBER|C"} << true;
        QTest::newRow("pairs across lines") << "a\r\nMEMBER, b\r\nFEEDUSER\r\n"
                                            << QStringList{"a|MEMBER", "b|FEEDUSER"} << false;
        QTest::newRow("blank lines hold no field")
            << "a, MEMBER\r\n\r\n   \r\nb, FEEDUSER\r\n\r\n"
            << QStringList{"a|MEMBER", "b|FEEDUSER"} << false;
        QTest::newRow("comma before line end leaves an empty field") << "a,\r\nMEMBER\r\n"
                                                                     << QStringList{"a|"} << true;
        QTest::newRow("lone CR and lone LF end lines")
            << "a, MEMBER\rb, FEEDUSER\nc, V0NAME"
            << QStringList{"a|MEMBER", "b|FEEDUSER", "c|V0NAME"} << false;
        QTest::newRow("odd field count") << "a, MEMBER\r\nb\r\n" << QStringList{"a|MEMBER"} << true;
        QTest::newRow("trailing comma at the end")
            << "a, MEMBER," << QStringList{"a|MEMBER"} << false;
        QTest::newRow("latin-1 text") << QString::fromLatin1("\xb0"
                                                             "C, V0NAME\r\n")
                                      << QStringList{QString::fromLatin1("\xb0"
                                                                         "C|V0NAME")}
                                      << false;
    }

    void reader()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, pairs);
        QFETCH(bool, keyless);
        const SettingsFields fields = readSettingsFields(text);
        QCOMPARE(pairsOf(fields), pairs);
        QCOMPARE(fields.keylessValue, keyless);
    }

    void problem_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<ValueProblem>("problem");

        QTest::newRow("plain") << "member1" << ValueProblem::None;
        QTest::newRow("empty") << "" << ValueProblem::None;
        QTest::newRow("comma") << "a,b" << ValueProblem::None;
        QTest::newRow("quote inside") << "a\"b" << ValueProblem::None;
        QTest::newRow("leading quote") << "\"a" << ValueProblem::LeadingQuote;
        QTest::newRow("leading quote after blanks") << "  \"a" << ValueProblem::LeadingQuote;
        QTest::newRow("comma and quote") << "a,\"b" << ValueProblem::QuoteAndComma;
        QTest::newRow("line break and quote") << "a\r\n\"b" << ValueProblem::QuoteAndLineEnd;
    }

    void problem()
    {
        QFETCH(QString, value);
        QFETCH(ValueProblem, problem);
        QCOMPARE(settingsValueProblem(value), problem);
    }

    void writer()
    {
        QCOMPARE(settingsTextLine(QStringLiteral("member1"), QStringLiteral("MEMBER")),
                 QStringLiteral("member1, MEMBER\r\n"));
        QCOMPARE(settingsTextLine(QString(), QStringLiteral("V2NAME")),
                 QStringLiteral(", V2NAME\r\n"));
        QCOMPARE(settingsTextLine(QStringLiteral(" "), QStringLiteral("PORT")),
                 QStringLiteral(" , PORT\r\n"));
        QCOMPARE(settingsTextLine(QStringLiteral("a,b"), QStringLiteral("MEMBER")),
                 QStringLiteral("\"a,b\", MEMBER\r\n"));
        QCOMPARE(settingsNumberLine(44, QStringLiteral("DELIMIT")),
                 QStringLiteral(" 44 , DELIMIT\r\n"));
        QCOMPARE(settingsNumberLine(0, QStringLiteral("V2USED")),
                 QStringLiteral(" 0 , V2USED\r\n"));
        QCOMPARE(settingsNumberForm(-5), QStringLiteral("-5 "));
        QCOMPARE(settingsNumberForm(std::numeric_limits<int>::min()),
                 QStringLiteral("-2147483648 "));
        QCOMPARE(settingsUnsetLine(QStringLiteral("V3USED")), QStringLiteral(", V3USED\r\n"));
    }

    // Whatever the writer accepts, the reader gives back with only its end blanks lost.
    void writtenValueReadsBack_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "member1"
                               << "member1";
        QTest::newRow("single space") << " "
                                      << "";
        QTest::newRow("end blanks") << "  lab user "
                                    << "lab user";
        QTest::newRow("comma") << "a,b"
                               << "a,b";
        QTest::newRow("only a comma") << ","
                                      << ",";
        QTest::newRow("comma and end blanks") << " a, b "
                                              << "a, b";
        QTest::newRow("quote inside") << "say \"hi\""
                                      << "say \"hi\"";
        QTest::newRow("line break") << "a\r\nb"
                                    << "a\r\nb";
        QTest::newRow("leading zeros") << "0009600"
                                       << "0009600";
        QTest::newRow("plus sign") << "+5"
                                   << "+5";
    }

    void writtenValueReadsBack()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(settingsValueProblem(value), ValueProblem::None);
        const QString file = settingsTextLine(value, QStringLiteral("MEMBER")) +
                             settingsTextLine(QStringLiteral("next"), QStringLiteral("FEEDUSER"));
        const SettingsFields fields = readSettingsFields(file);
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
        QTest::newRow("too large") << "99999999999" << false << 0;
    }

    void wholeNumber()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, number);
        int got = 0;
        QCOMPARE(parseWholeNumber(text, &got), ok);
        if (ok)
            QCOMPARE(got, number);
    }
};

QTEST_GUILESS_MAIN(TestSettingsFormat)
#include "TestSettingsFormat.moc"
