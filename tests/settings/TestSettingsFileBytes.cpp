// nimbrel.ini and device.ini as bytes in memory: what a load takes from them and what the
// next save writes, through the pure functions the file steps wrap.
#include "settings/DeviceFile.h"
#include "settings/FeedFile.h"
#include "settings/SettingsWording.h"

#include "tests/settings/SettingsExamples.h"

#include <QTest>

using namespace nimbrel;
using nimbrel::test::kDeviceExample;
using nimbrel::test::kFeedExample;

namespace
{

// The member sign-in and feed path lines of boxes at their start-up text.
const QByteArray kStartUpFeedBoxes = " , MEMBER\r\n , FEEDUSER\r\n";
// The five device lines that hold plain text; the three code lines differ from row to row and are
// added there. A start-up box holds a single space, hence the blank before each comma.
const QByteArray kStartUpDeviceBoxes = " , PORT\r\n , SPEED\r\n , INTERVAL\r\n , TIMEOUT\r\n"
                                       " , TRIGGER\r\n";

// The lines of slots first to end - 1 when nothing set them.
QByteArray unsetSlots(int first, int end = kSlotCount)
{
    // An unset flag and an unset name both give an empty value, so the line starts with the comma.
    // unsetSlots(0, 2) gives the four lines of slots 0 and 1; both %1 of the literal take the same
    // number.
    QByteArray lines;
    for (int i = first; i < end; ++i)
        lines += QStringLiteral(", V%1USED\r\n, V%1NAME\r\n").arg(i).toLatin1();
    return lines;
}

QStringList damageTexts(const QList<FileDamage> &damage)
{
    QStringList texts;
    for (const FileDamage &d : damage)
        texts << fileDamageText(d);
    return texts;
}

// A load into boxes and slots at their start-up state, then a save.
QByteArray loadThenSave(bool feed, const QByteArray &bytes, QList<FileDamage> *damage = nullptr)
{
    // Fresh tables for each call, so nothing of an earlier load can colour the result.
    SettingsTable boxes;
    VariableSlots slotTable;
    SettingsBytes saved;
    if (feed) {
        const FeedFile file = parseFeedFile(bytes);
        applyFeedFile(file, boxes, slotTable);
        saved = feedFileBytes(boxes, slotTable);
        if (damage)
            *damage = file.damage;
    } else {
        const DeviceFile file = parseDeviceFile(bytes);
        applyDeviceFile(file, boxes);
        saved = deviceFileBytes(boxes);
        if (damage)
            *damage = file.damage;
    }
    // No settings file equals this text, so a refused save fails the comparison instead of passing
    // as an empty file.
    if (saved.refusal)
        return "<refused>";
    return saved.bytes;
}

} // namespace

// Works on bytes and tables alone, with no disk and no credential store: roundTrip() covers load
// and save together, the later tests look at the parsed values, the flags and the refusals by
// themselves.
class TestSettingsFileBytes : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<bool>("feed");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("saved");
        QTest::addColumn<QStringList>("damage");

        QTest::newRow("feed example") << true << kFeedExample << kFeedExample << QStringList();
        // The key matches in lower case as well, and 01 is kept as a number, so it is written in
        // the number form with a blank on each side.
        QTest::newRow("older feed file: blanks around values dropped")
            << true
            << QByteArray("  lab user  , member\r\nfeed1,FEEDUSER\r\n01, V0USED\r\n"
                          " temp\t, V0NAME\r\n")
            << "lab user, MEMBER\r\nfeed1, FEEDUSER\r\n 1 , V0USED\r\ntemp, V0NAME\r\n" +
                   unsetSlots(1)
            << QStringList();
        QTest::newRow("quoted values keep their blanks, commas and line breaks")
            << true << QByteArray("\" a,b \", MEMBER\r\n\"x\r\ny\", FEEDUSER\r\n")
            << "\" a,b \", MEMBER\r\n\"x\r\ny\", FEEDUSER\r\n" + unsetSlots(0) << QStringList();
        QTest::newRow("password line read, never written")
            << true << QByteArray("pw, FEEDPASSWORD\r\nm, MEMBER\r\n")
            << "m, MEMBER\r\n , FEEDUSER\r\n" + unsetSlots(0) << QStringList();
        // Of the two MEMBER lines b is the one kept. V5 lies past the last slot, and a device key
        // has no place in this file, so neither is written or counted as damage.
        QTest::newRow("later pair wins; V5 and device keys skipped")
            << true << QByteArray("a, MEMBER\r\nb, MEMBER\r\n1, V5USED\r\n9600, SPEED\r\n")
            << "b, MEMBER\r\n , FEEDUSER\r\n" + unsetSlots(0) << QStringList();
        // A flag that is no number is reported, yet its text is written back, so a load and a save
        // do not lose it.
        QTest::newRow("text flag kept as its text")
            << true << QByteArray("yes, V2USED\r\n")
            << kStartUpFeedBoxes + unsetSlots(0, 2) + "yes, V2USED\r\n, V2NAME\r\n" + unsetSlots(3)
            << QStringList{"V2USED is not a number"};
        // Written without its quotes it would read back as the number, and enable the slot.
        QTest::newRow("quoted flag with blanks stays text")
            << true << QByteArray("\" 1 \", V2USED\r\n\"\t-0\", V3USED\r\n")
            << kStartUpFeedBoxes + unsetSlots(0, 2) +
                   "\" 1 \", V2USED\r\n, V2NAME\r\n\"\t-0\", V3USED\r\n, V3NAME\r\n" + unsetSlots(4)
            << QStringList{"V2USED is not a number", "V3USED is not a number"};
        // The pair read before the stray value still counts.
        QTest::newRow("last value without a key") << true << QByteArray("m, MEMBER\r\nstray\r\n")
                                                  << "m, MEMBER\r\n , FEEDUSER\r\n" + unsetSlots(0)
                                                  << QStringList{"its last value has no key"};
        // Both values are dropped and the boxes keep their start-up space; only the damage list
        // tells what happened.
        QTest::newRow("control byte in a value")
            << true << QByteArray("m\x01, MEMBER\r\nfeed\x1b[2J, FEEDUSER\r\n")
            << " , MEMBER\r\n , FEEDUSER\r\n" + unsetSlots(0)
            << QStringList{"MEMBER holds a control character",
                           "FEEDUSER holds a control character"};
        // The broken key matches nothing, so FEEDUSER stays at its start-up text and the damage
        // names no key.
        QTest::newRow("control byte outside the values")
            << true << QByteArray("m, MEMBER\r\nf, FEED\x01USER\r\n")
            << "m, MEMBER\r\n , FEEDUSER\r\n" + unsetSlots(0)
            << QStringList{"it holds bytes that are not text"};

        // Without ENDCODE the box is filled from ENDDATA: 49 is the character 1, which the save
        // then writes as ENDCODE too.
        QTest::newRow("device example, older file without ENDCODE")
            << false << kDeviceExample << kDeviceExample + "1, ENDCODE\r\n"
            << QStringList();
        // ENDDATA alone would give back 1, as it holds the first character only; ENDCODE brings
        // back the whole 13.
        QTest::newRow("ENDCODE keeps the box as typed")
            << false << kDeviceExample + "13, ENDCODE\r\n"
            << kDeviceExample + "13, ENDCODE\r\n"
            << QStringList();
        // An empty code is not the start-up space: the space would be written as 32, the empty box
        // as nothing before the comma.
        QTest::newRow("empty codes give empty boxes")
            << false << QByteArray(", DELIMIT\r\n, ENDDATA\r\n")
            << kStartUpDeviceBoxes + ", DELIMIT\r\n, ENDDATA\r\n, ENDCODE\r\n"
            << QStringList();
        QTest::newRow("latin-1 code")
            << false << QByteArray(" 167 , DELIMIT\r\n")
            << kStartUpDeviceBoxes + " 167 , DELIMIT\r\n 32 , ENDDATA\r\n , ENDCODE\r\n"
            << QStringList();
        // A refused code leaves the start-up space, whose code is 32, and the PORT line after the
        // bad ones is still read.
        QTest::newRow("codes that are not codes")
            << false << QByteArray("300, DELIMIT\r\nx, ENDDATA\r\n2, PORT\r\n")
            << QByteArray("2, PORT\r\n , SPEED\r\n , INTERVAL\r\n , TIMEOUT\r\n , TRIGGER\r\n"
                          " 32 , DELIMIT\r\n 32 , ENDDATA\r\n , ENDCODE\r\n")
            << QStringList{"DELIMIT is not a character code from 0 to 255",
                           "ENDDATA is not a character code from 0 to 255"};
        QTest::newRow("feed keys skipped")
            << false << QByteArray("m, MEMBER\r\n7, PORT\r\n")
            << QByteArray("7, PORT\r\n , SPEED\r\n , INTERVAL\r\n , TIMEOUT\r\n , TRIGGER\r\n"
                          " 32 , DELIMIT\r\n 32 , ENDDATA\r\n , ENDCODE\r\n")
            << QStringList();
    }

    // What a save writes after a load, and that from the next load on the same bytes come
    // back (the next load reads a start-up text's single space as an empty box).
    void roundTrip()
    {
        QFETCH(bool, feed);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, saved);
        QFETCH(QStringList, damage);
        QList<FileDamage> found;
        QCOMPARE(loadThenSave(feed, input, &found), saved);
        QCOMPARE(damageTexts(found), damage);
        // The first save may differ from the second: " , MEMBER" is read as an empty box and
        // becomes ", MEMBER". The second and third must agree.
        const QByteArray again = loadThenSave(feed, saved);
        QCOMPARE(loadThenSave(feed, again), again);
    }

    void feedFileValues()
    {
        const FeedFile file =
            parseFeedFile("\"lab, north\", MEMBER\r\n, FEEDPASSWORD\r\n 1 , V0USED\r\n"
                          ", V0NAME\r\nrh, V1NAME\r\n");
        QCOMPARE(file.memberSignIn, std::optional<QString>(QStringLiteral("lab, north")));
        // No FEEDUSER line was there, which is different from a line with an empty value.
        QVERIFY(!file.feedPath);
        // An empty password line counts as read.
        QCOMPARE(file.feedPassword, std::optional<QString>(QString()));
        QCOMPARE(file.slotValues[0].varUsed->number, 1);
        // Read, and empty: the name becomes unset.
        QVERIFY(file.slotValues[0].varName.has_value());
        // The outer optional tells whether the line was there, the inner one whether it names
        // anything.
        QVERIFY(!file.slotValues[0].varName->has_value());
        QCOMPARE(**file.slotValues[1].varName, QStringLiteral("rh"));
        // V1NAME came without a V1USED, so only the name counts as read.
        QVERIFY(!file.slotValues[1].varUsed);
        QVERIFY(file.damage.isEmpty());

        SettingsTable boxes;
        boxes.setSetting(Setting::FeedPassword, QStringLiteral("kept"));
        VariableSlots slotTable;
        slotTable[0].varName = QStringLiteral("old");
        applyFeedFile(file, boxes, slotTable);
        QCOMPARE(boxes.setting(Setting::MemberSignIn), QStringLiteral("lab, north"));
        QCOMPARE(boxes.setting(Setting::FeedPath), initialText(Setting::FeedPath));
        // applyFeedFile() leaves the password box alone, although the file had a password line;
        // whoever needs that value takes it from file.feedPassword.
        QCOMPARE(boxes.setting(Setting::FeedPassword), QStringLiteral("kept"));
        // A name line with nothing in it clears the name the slot had.
        QVERIFY(!slotTable[0].varName);
        QVERIFY(slotTable[0].varUsed.enabled());
    }

    // A flag read from the file: a whole number of up to nine digits (a final line feed,
    // which only a quoted value holds, allowed), or else its text.
    void slotFlagFromItsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("number");
        const int unset = int(VarFlag::Kind::Unset);
        const int number = int(VarFlag::Kind::Number);
        const int text = int(VarFlag::Kind::Text);
        QTest::newRow("empty") << "" << unset << 0;
        QTest::newRow("one") << "1" << number << 1;
        QTest::newRow("leading zero") << "01" << number << 1;
        QTest::newRow("plus") << "+1" << number << 1;
        QTest::newRow("minus") << "-5" << number << -5;
        QTest::newRow("nine digits") << "999999999" << number << 999999999;
        // One digit past the limit: kept as text, although this number would still fit an int.
        QTest::newRow("ten digits") << "1000000000" << text << 0;
        QTest::newRow("final line feed") << "1\n" << number << 1;
        // Only one final line feed is let through; the CR before it makes this text.
        QTest::newRow("final CR LF") << "1\r\n" << text << 0;
        QTest::newRow("blanks kept by quotes") << " 1 " << text << 0;
        QTest::newRow("sign alone") << "-" << text << 0;
        QTest::newRow("word") << "yes" << text << 0;
    }

    void slotFlagFromItsText()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(int, number);
        const VarFlag flag = VarFlag::fromText(text);
        QCOMPARE(int(flag.kind), kind);
        // A text flag has number 0, and a number flag has no text, so at most one of the two is
        // filled.
        QCOMPARE(flag.number, number);
        QCOMPARE(flag.text, kind == int(VarFlag::Kind::Text) ? text : QString());
    }

    // A box the operator pasted a control character into: the save refuses it, as the next
    // load would refuse its value and the box would go back to its start-up text.
    void controlCharacterInABoxIsRefused_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("escape") << QStringLiteral("lab\x1b[0m");
        QTest::newRow("NUL") << QString(QStringLiteral("lab%1").arg(QChar(0)));
        QTest::newRow("delete") << QStringLiteral("lab\x7f");
        QTest::newRow("vertical tab") << QStringLiteral("\vlab");
    }

    void controlCharacterInABoxIsRefused()
    {
        QFETCH(QString, value);
        SettingsTable boxes;
        VariableSlots slotTable;
        boxes.setSetting(Setting::MemberSignIn, value);
        const SettingsBytes feed = feedFileBytes(boxes, slotTable);
        // When the save goes through after all, its bytes are loaded again first, so that the
        // failure shows what the next load would make of the value.
        if (!feed.refusal) {
            const FeedFile file = parseFeedFile(feed.bytes);
            QCOMPARE(damageTexts(file.damage), QStringList());
            QCOMPARE(file.memberSignIn, std::optional<QString>(value));
        }
        QVERIFY(feed.refusal);
        QCOMPARE(feed.refusal->value, SettingsValue::ofSetting(Setting::MemberSignIn));
        QCOMPARE(saveRefusalText(*feed.refusal),
                 QStringLiteral("Member sign-in holds a control character"));

        // The member box still holds the bad text, but the device file has no line for it, so the
        // refusal must name Trigger.
        boxes.setSetting(Setting::Trigger, value);
        const SettingsBytes device = deviceFileBytes(boxes);
        QVERIFY(device.refusal);
        QCOMPARE(device.refusal->value, SettingsValue::ofSetting(Setting::Trigger));
    }

    void refusalsAreTyped()
    {
        SettingsTable boxes;
        VariableSlots slotTable;
        // The comma calls for quotes around the value, and the quote inside it could not be told
        // from the closing one.
        slotTable[4].varName = QStringLiteral("t,\"C\"");
        SettingsBytes feed = feedFileBytes(boxes, slotTable);
        QVERIFY(feed.bytes.isEmpty());
        // Slot 4 counts from 0 and is Variable 5 in the wording; the character stays 0, as no
        // single character is to blame.
        QCOMPARE(feed.refusal, std::optional<SaveRefusal>(
                                   {SettingsValue::slotName(4), ValueProblem::QuoteAndComma, 0}));
        QCOMPARE(saveRefusalText(*feed.refusal),
                 QStringLiteral("Variable 5 name holds both a comma and a double quote"));

        // The first value in file order is the one named.
        boxes.setSetting(Setting::FeedPath, QStringLiteral("\u20ac"));
        // Slot 4 is still wrong, but the FEEDUSER line stands before the slot lines.
        feed = feedFileBytes(boxes, slotTable);
        QCOMPARE(feed.refusal,
                 std::optional<SaveRefusal>({SettingsValue::ofSetting(Setting::FeedPath),
                                             ValueProblem::NotInCodePage, U'\u20ac'}));

        // This character takes two UTF-16 units; the refusal must hold the whole code point, not
        // half of it.
        boxes.setSetting(Setting::EndOfData, QStringLiteral("\U0001F321"));
        const SettingsBytes device = deviceFileBytes(boxes);
        QCOMPARE(device.refusal,
                 std::optional<SaveRefusal>({SettingsValue::ofSetting(Setting::EndOfData),
                                             ValueProblem::NotInCodePage, U'\U0001F321'}));
        QCOMPARE(saveRefusalText(*device.refusal),
                 QStringLiteral("End of data character holds a character the settings file "
                                "cannot hold: \U0001F321"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsFileBytes)
#include "TestSettingsFileBytes.moc"
