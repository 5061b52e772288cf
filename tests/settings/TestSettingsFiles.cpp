// nimbrel.ini and device.ini on a real directory, with a store that answers when told.
#include "platform/FileSystem.h"
#include "settings/SettingsFiles.h"
#include "tests/settings/FakeCredentialStore.h"
#include "tests/settings/SettingsExamples.h"
#include "tests/support/SettingsRecorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace nimbrel;
using nimbrel::test::FakeCredentialStore;
using nimbrel::test::kDeviceExample;
using nimbrel::test::kFeedExample;
using nimbrel::test::SettingsRecorder;
using ReadStatus = CredentialStore::ReadStatus;

// The data tables keep Setting and VarFlag::Kind in typed columns, and QFETCH takes them out again
// by type, which needs both known to the meta-type system.
Q_DECLARE_METATYPE(nimbrel::Setting)
Q_DECLARE_METATYPE(nimbrel::VarFlag::Kind)

namespace nimbrel
{
// For QCOMPARE on the damage list.
char *toString(const FileDamage &damage)
{
    // Prints the kind as its number and then the key. QCOMPARE frees the returned text, and
    // QTest::toString allocates it in the form that needs.
    return QTest::toString(QStringLiteral("%1 %2").arg(int(damage.kind)).arg(damage.key));
}
} // namespace nimbrel

namespace
{

// One run of the program: its boxes, slots, store and status area over one directory.
struct Run {
    // The recorder starts listening once files exists. A second Run over the same directory is a
    // restart of the program: the two share nothing except the files on disk.
    explicit Run(const QString &dir) : files(table, slotTable, store, fileStore, dir)
    {
        view.watch(files);
    }

    SettingsTable table;
    VariableSlots slotTable;
    FakeCredentialStore store;
    LocalFileStore fileStore;
    SettingsRecorder view;
    // Declared after table, slotTable, store and fileStore, as its constructor is given them;
    // moving it up would pass objects that do not exist yet.
    SettingsFiles files;
    QString summary;

    // As the main window's load does it.
    void startUp(ReadStatus status = ReadStatus::NotFound, const QString &text = QString(),
                 const QString &reason = QString())
    {
        // The store's answer has to be known before loadFeed(), which settles whose password fills
        // the box: a FEEDPASSWORD line in the file wins over the store. The summary is taken from
        // the slots right after they are read.
        files.setStoredPassword(status, text, reason);
        files.loadFeed();
        summary = variableSummary(slotTable);
        files.loaddev();
    }
    QString box(Setting s) const { return table.setting(s); }
    void set(Setting s, const QString &text) { table.setSetting(s, text); }
    VarSlot &slot(int i) { return slotTable[i]; }
};

// A file that cannot be opened gives a text no settings file holds, so a comparison fails instead
// of taking it for an empty file.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

// Replaces the whole file; a short write counts as failure.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString fixture(const QString &name)
{
    return QStringLiteral(NIMBREL_TEST_DATA "/") + name;
}

// Copies byte for byte, so line ends and control bytes arrive as the fixture has them.
bool copyFixture(const QString &name, const QString &dir, const QString &as)
{
    return writeBytes(QDir(dir).filePath(as), readBytes(fixture(name)));
}

// Lets writes beyond a size fail as on a full disk; root is held to it too.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Without this the signal for going past the limit would end the test program; ignored,
        // the write fails with an error instead, which is what a save gets to see.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Only the soft limit is lowered. With the hard limit left as it was, the destructor may
        // raise the soft one again without special rights.
        rlimit limit{bytes, m_old.rlim_max};
        m_ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit holds for the whole process, so it must end with the block that needs it, before
    // the test writes anything else.
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_old); }
    // To be checked before the save: with no limit in force the test would see the save succeed.
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

// The feed password is left out, as its home is the store and not the file.
const Setting kFeedBoxes[] = {Setting::MemberSignIn, Setting::FeedPath};
// BackendLocation is in neither list: no file holds it, so boxRoundTrip() checks it separately.
const Setting kDeviceBoxes[] = {Setting::ComPort,  Setting::PortSpeed, Setting::Interval,
                                Setting::TimeOut,  Setting::Trigger,   Setting::Delimiter,
                                Setting::EndOfData};

} // namespace

// Each test works in a directory of its own. The usual course is a Run, startUp(), some boxes set,
// a save, and then either the bytes on disk or a second Run to see what a restart brings back. The
// store answers nothing by itself, so a test that needs its answer calls answerWrites() or
// answerRead().
class TestSettingsFiles : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString dir() const { return m_dir->path(); }
    // Built by the test itself rather than asked from SettingsFiles, so that
    // filesLiveInTheGivenDirectory() compares two independent paths.
    QString feedPath() const { return QDir(dir()).filePath(QStringLiteral("nimbrel.ini")); }
    QString devicePath() const { return QDir(dir()).filePath(QStringLiteral("device.ini")); }

    // Sets the boxes and slots whose saved form is kFeedExample and kDeviceExample, so the values
    // here and those constants must be changed together. The password is not among them.
    static void fillExample(Run &g)
    {
        g.set(Setting::MemberSignIn, QStringLiteral("member1"));
        g.set(Setting::FeedPath, QStringLiteral("feed1"));
        const char *names[] = {"temp", "rh", "", "", ""};
        for (int i = 0; i < kSlotCount; ++i) {
            g.slot(i).varUsed = VarFlag::fromNumber(i < 2 ? 1 : 0);
            // The empty names become lines such as ", V2NAME", the same as a name that was never
            // set.
            g.slot(i).varName = QString::fromLatin1(names[i]);
        }
        g.set(Setting::ComPort, QStringLiteral("2"));
        g.set(Setting::PortSpeed, QStringLiteral("9600"));
        g.set(Setting::Interval, QStringLiteral("10"));
        g.set(Setting::TimeOut, QStringLiteral("5"));
        g.set(Setting::Trigger, QStringLiteral("33"));
        g.set(Setting::Delimiter, QStringLiteral(","));
        g.set(Setting::EndOfData, QStringLiteral("13"));
    }

private slots:
    void init()
    {
        // The new directory is made before the old one is dropped, and dropping it removes its
        // files, so no test sees what another left behind.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void filesLiveInTheGivenDirectory()
    {
        Run g(dir());
        QCOMPARE(g.files.feedFilePath(), feedPath());
        QCOMPARE(g.files.deviceFilePath(), devicePath());
        QCOMPARE(SettingsFiles::storeService(), QStringLiteral("NimbrelGate"));
        QCOMPARE(SettingsFiles::storeKey(), QStringLiteral("FEEDPASSWORD"));
    }

    void feedExampleByteForByte()
    {
        Run g(dir());
        // Without startUp() the password would count as not read: the store would get nothing from
        // the save, and a status would say so.
        g.startUp();
        fillExample(g);
        g.files.saveFeed();
        QCOMPARE(readBytes(feedPath()), kFeedExample);
        // Keeps the fixture file and the constant in the header equal, as other tests use the one
        // or the other.
        QCOMPARE(readBytes(fixture(QStringLiteral("feed-example.ini"))), kFeedExample);
        // The store has not answered yet; a pending write by itself is no reason for a status.
        QVERIFY(g.view.statuses.isEmpty());
    }

    // The seven lines as before, then the box's text as typed.
    void deviceExampleByteForByte()
    {
        Run g(dir());
        g.startUp();
        fillExample(g);
        g.files.savedev();
        // ENDDATA keeps only the code of the first character, 49 for the 1 of 13, and ENDCODE
        // holds all of the box.
        QCOMPARE(readBytes(devicePath()), kDeviceExample + "13, ENDCODE\r\n");
        QVERIFY(g.view.statuses.isEmpty());
    }

    void savingTwiceWritesTheSameBytes()
    {
        Run g(dir());
        g.startUp();
        fillExample(g);
        // Three forms that a save could easily bend: a flag that is text, a slot with nothing set
        // and a value that needs quotes.
        g.slot(3).varUsed = VarFlag::fromText(QStringLiteral("maybe"));
        g.slot(4).varUsed = {};
        g.slot(4).varName.reset();
        g.set(Setting::MemberSignIn, QStringLiteral("lab, north"));
        g.files.saveFeed();
        g.files.savedev();
        const QByteArray feed = readBytes(feedPath());
        const QByteArray device = readBytes(devicePath());
        g.files.saveFeed();
        g.files.savedev();
        QCOMPARE(readBytes(feedPath()), feed);
        QCOMPARE(readBytes(devicePath()), device);

        // And after a restart that read them, too.
        Run again(dir());
        again.startUp();
        again.files.saveFeed();
        again.files.savedev();
        QCOMPARE(readBytes(feedPath()), feed);
        QCOMPARE(readBytes(devicePath()), device);
    }

    void examplesReadBack()
    {
        QVERIFY(
            copyFixture(QStringLiteral("feed-example.ini"), dir(), QStringLiteral("nimbrel.ini")));
        QVERIFY(copyFixture(QStringLiteral("device-without-endcode.ini"), dir(),
                            QStringLiteral("device.ini")));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::MemberSignIn), QStringLiteral("member1"));
        QCOMPARE(g.box(Setting::FeedPath), QStringLiteral("feed1"));
        // Only enabled slots are named, each followed by a comma and a blank, so the text ends
        // with one too.
        QCOMPARE(g.summary, QStringLiteral("temp, rh, "));
        QCOMPARE(g.slot(2).varUsed.kind, VarFlag::Kind::Number);
        QCOMPARE(g.slot(2).varUsed.number, 0);
        // The file has an empty V2NAME line; read back, it leaves the name unset and not an empty
        // string.
        QVERIFY(!g.slot(2).varName.has_value());
        QCOMPARE(g.box(Setting::ComPort), QStringLiteral("2"));
        QCOMPARE(g.box(Setting::PortSpeed), QStringLiteral("9600"));
        QCOMPARE(g.box(Setting::Interval), QStringLiteral("10"));
        QCOMPARE(g.box(Setting::TimeOut), QStringLiteral("5"));
        QCOMPARE(g.box(Setting::Trigger), QStringLiteral("33"));
        QCOMPARE(g.box(Setting::Delimiter), QStringLiteral(","));
        // An older file without ENDCODE reads as it always did: 49 is the digit 1.
        QCOMPARE(g.box(Setting::EndOfData), QStringLiteral("1"));
        QCOMPARE(g.box(Setting::BackendLocation), defaultBackendLocation());
        QVERIFY(g.view.statuses.isEmpty());
    }

    // Box text -> file -> box text after a restart; every other box must come back too.
    void boxRoundTrip_data()
    {
        QTest::addColumn<Setting>("setting");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        const auto row = [](const char *name, Setting s, const QString &text,
                            const QString &expected) {
            QTest::newRow(name) << s << text << expected;
        };
        row("plain member", Setting::MemberSignIn, "member1", "member1");
        row("start-up space", Setting::MemberSignIn, " ", "");
        // Written bare, so the reader trims the blanks at both ends.
        row("end blanks lost", Setting::MemberSignIn, " lab user ", "lab user");
        row("comma stays", Setting::MemberSignIn, "a,b", "a,b");
        // Written in quotes for its comma, so its blanks come back too.
        row("comma with blanks", Setting::FeedPath, " site, t1 ", " site, t1 ");
        // A double quote matters only at the beginning of a value or together with a comma; here
        // it is written bare.
        row("quote inside", Setting::FeedPath, "site\"1", "site\"1");
        row("empty box", Setting::FeedPath, "", "");
        row("latin-1", Setting::FeedPath, QString::fromLatin1("caf\xe9"),
            QString::fromLatin1("caf\xe9"));
        row("leading zeros kept", Setting::PortSpeed, "0009600", "0009600");
        row("decimal kept", Setting::Interval, "0.50", "0.50");
        row("plus sign kept", Setting::TimeOut, "+5", "+5");
        row("device path", Setting::ComPort, "/dev/ttyUSB0", "/dev/ttyUSB0");
        row("trigger", Setting::Trigger, "33", "33");
        row("delimiter comma", Setting::Delimiter, ",", ",");
        row("delimiter first character only", Setting::Delimiter, ";,", ";");
        // Only the first character is written, so only it must fit the code page.
        row("delimiter, later character beyond the code page", Setting::Delimiter,
            QStringLiteral(";\u0142"), ";");
        // Saved as code 32, so the space comes back, while the same space as an end of data goes
        // through ENDCODE, is trimmed and comes back empty.
        row("delimiter space", Setting::Delimiter, " ", " ");
        row("delimiter empty", Setting::Delimiter, "", "");
        row("delimiter latin-1", Setting::Delimiter, QString::fromLatin1("\xa7"),
            QString::fromLatin1("\xa7"));
        row("end of data 13 stays 13", Setting::EndOfData, "13", "13");
        row("end of data 3", Setting::EndOfData, "3", "3");
        row("end of data start-up space", Setting::EndOfData, " ", "");
        row("end of data empty", Setting::EndOfData, "", "");
        row("end of data with comma", Setting::EndOfData, "1,3", "1,3");
    }

    void boxRoundTrip()
    {
        QFETCH(Setting, setting);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        Run g(dir());
        g.startUp();
        int n = 0;
        // The boxes get a text of their own each, other1 to other9, so that a value landing in the
        // wrong box is noticed.
        for (Setting s : kFeedBoxes)
            g.set(s, QStringLiteral("other%1").arg(++n));
        for (Setting s : kDeviceBoxes)
            g.set(s, QStringLiteral("other%1").arg(++n));
        // The delimiter is saved as its first character alone: a text like other8 would come back
        // as o and fail the check of the untouched boxes.
        g.set(Setting::Delimiter, QStringLiteral(";"));
        g.set(Setting::EndOfData, QStringLiteral("10"));
        // Set after the fillers, or they would overwrite the row's text.
        g.set(setting, text);
        // Changed but written to neither file, so the restart must show the default again.
        g.set(Setting::BackendLocation, QStringLiteral("http://127.0.0.1:1/changed"));
        g.files.saveFeed();
        g.files.savedev();
        QVERIFY(g.view.statuses.isEmpty());

        Run after(dir());
        after.startUp();
        QCOMPARE(after.box(setting), expected);
        for (Setting s : kFeedBoxes) {
            if (s != setting)
                QCOMPARE(after.box(s), g.box(s));
        }
        for (Setting s : kDeviceBoxes) {
            if (s != setting)
                QCOMPARE(after.box(s), g.box(s));
        }
        QCOMPARE(after.box(Setting::BackendLocation), defaultBackendLocation());
        QVERIFY(after.view.statuses.isEmpty());
    }

    void slotRoundTrip_data()
    {
        QTest::addColumn<VarFlag::Kind>("kind");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hasName");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("expectName");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<bool>("enabled");

        using K = VarFlag::Kind;
        QTest::newRow("ticked") << K::Number << 1 << "" << true << "temp" << true << "temp" << true;
        QTest::newRow("unticked, empty name")
            << K::Number << 0 << "" << true << "" << false << "" << false;
        QTest::newRow("never set") << K::Unset << 0 << "" << false << "" << false << "" << false;
        // Enabled means exactly 1: both 2 and -1 survive the trip as numbers and leave the slot
        // off.
        QTest::newRow("flag 2") << K::Number << 2 << "" << true << "x" << true << "x" << false;
        QTest::newRow("negative flag")
            << K::Number << -1 << "" << true << "x" << true << "x" << false;
        // Text survives as text and leaves the slot off too.
        QTest::newRow("text flag from a file")
            << K::Text << 0 << "yes" << true << "x" << true << "x" << false;
        QTest::newRow("name with comma")
            << K::Number << 1 << "" << true << "temp, C" << true << "temp, C" << true;
        QTest::newRow("name end blanks lost")
            << K::Number << 1 << "" << true << " hum " << true << "hum" << true;
        QTest::newRow("name with quote inside")
            << K::Number << 1 << "" << true << "a\"b" << true << "a\"b" << true;
    }

    void slotRoundTrip()
    {
        QFETCH(VarFlag::Kind, kind);
        QFETCH(int, number);
        QFETCH(QString, text);
        QFETCH(bool, hasName);
        QFETCH(QString, name);
        QFETCH(bool, expectName);
        QFETCH(QString, expectedName);
        QFETCH(bool, enabled);

        Run g(dir());
        g.startUp();
        // The slots are all enabled and named n0 to n4 first, so a line written for the wrong slot
        // would spoil one of the neighbours.
        for (int i = 0; i < kSlotCount; ++i) {
            g.slot(i).varUsed = VarFlag::fromNumber(1);
            g.slot(i).varName = QStringLiteral("n%1").arg(i);
        }
        // Built field by field, so that the flag has just the row's kind, number and text,
        // whatever fromText() would have made of it.
        VarFlag flag;
        flag.kind = kind;
        flag.number = number;
        flag.text = text;
        g.slot(2).varUsed = flag;
        // No name and an empty name are different here, yet both come back as unset, as the saved
        // line is the same.
        g.slot(2).varName = hasName ? std::optional<QString>(name) : std::nullopt;
        g.files.saveFeed();
        QVERIFY(g.view.statuses.isEmpty());

        Run after(dir());
        after.startUp();
        const VarSlot &slot = after.slot(2);
        QCOMPARE(slot.varUsed.kind, kind);
        QCOMPARE(slot.varUsed.number, number);
        QCOMPARE(slot.varUsed.text, text);
        QCOMPARE(slot.varUsed.enabled(), enabled);
        QCOMPARE(slot.varName.has_value(), expectName);
        if (expectName)
            QCOMPARE(*slot.varName, expectedName);
        for (int i : {0, 1, 3, 4}) {
            QVERIFY(after.slot(i).varUsed.enabled());
            QCOMPARE(after.slot(i).varName.value_or(QString()), QStringLiteral("n%1").arg(i));
        }
        // Slot 2 drops out of the summary when it is off: for the row "ticked" the text is "n0,
        // n1, temp, n3, n4, " and for "flag 2" it is "n0, n1, n3, n4, ".
        const QString summary = QStringLiteral("n0, n1, ") +
                                (enabled ? expectedName + QStringLiteral(", ") : QString()) +
                                QStringLiteral("n3, n4, ");
        QCOMPARE(after.summary, summary);
    }

    // A flag read as a whole number is kept as the number: 01 is written back as 1.
    void numericFlagIsWrittenInTheNumberForm()
    {
        QVERIFY(writeBytes(feedPath(), "01, V0USED\r\n+1, V1USED\r\n"));
        Run g(dir());
        g.startUp();
        // Both slots are on but have no name, so the summary holds two empty names, each with its
        // comma and blank.
        QCOMPARE(g.summary, QStringLiteral(", , "));
        g.files.saveFeed();
        // The CR LF in front ties the match to the start of a line; +1 loses its sign just as 01
        // loses its zero.
        QVERIFY(readBytes(feedPath()).contains("\r\n 1 , V0USED\r\n, V0NAME\r\n 1 , V1USED\r\n"));
    }

    void summaryIsTakenBeforeTheDeviceFile()
    {
        QVERIFY(writeBytes(feedPath(), "1, V0USED\r\ntemp, V0NAME\r\n0, V1USED\r\n"
                                       "1, V2USED\r\nhum, V2NAME\r\n"));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.summary, QStringLiteral("temp, hum, "));
    }

    void readerRules_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("status");
        // Each slot as "flag|name", "-" for unset; empty to leave the slots unchecked.
        QTest::addColumn<QStringList>("slotsRead");
        // Texts the next save of the feed file must not write.
        QTest::addColumn<QByteArrayList>("notWritten");

        QTest::newRow("quotes") << "feed-quotes.ini"
                                << "lab, north"
                                << " site/t1 "
                                << "temp, C, rh, "
                                << "nimbrel.ini is damaged: its last value has no key"
                                // The unclosed quote took the rest of the file as one value
                                // without a key.
                                << QStringList{"1|temp, C", "1|rh", "-|a\"b", "-|-", "-|-"}
                                << QByteArrayList();
        QTest::newRow("case") << "feed-case.ini"
                              << "member1"
                              << "feed1"
                              << "temp, "
                              << "" << QStringList() << QByteArrayList();
        // Slot 0 has to end as off with the name b, which is why the summary is empty.
        QTest::newRow("duplicates")
            << "feed-duplicates.ini"
            << "second"
            << "feed1"
            << ""
            << "" << QStringList{"0|b", "-|-", "-|-", "-|-", "-|-"} << QByteArrayList();
        // What the reader skips must also be gone from the next save, which notWritten checks.
        QTest::newRow("unknown keys, V5USED and a device key")
            << "feed-unknown-keys.ini"
            << "member1"
            << "feed1"
            << "temp, "
            << "" << QStringList{"1|temp", "-|-", "-|-", "-|-", "-|-"}
            << QByteArrayList{"V5", "COLOUR", "DELIMIT"};
        QTest::newRow("fields across lines") << "feed-fields-across-lines.ini"
                                             << "member1"
                                             << "feed1"
                                             << "temp, "
                                             << "" << QStringList() << QByteArrayList();
        // temp / C / V0NAME: C is read as a key, and everything after pairs out of step.
        QTest::newRow("odd field count") << "feed-odd-fields.ini"
                                         << "member1"
                                         << "feed1"
                                         << ", "
                                         << "nimbrel.ini is damaged: its last value has no key"
                                         << QStringList() << QByteArrayList();
        // The feed path keeps its start-up space, and a slot whose flag is text is left out of the
        // summary.
        QTest::newRow("text flag") << "feed-text-flag.ini"
                                   << "member1"
                                   << " "
                                   << "rh, "
                                   << "nimbrel.ini is damaged: V0USED is not a number"
                                   << QStringList() << QByteArrayList();
    }

    void readerRules()
    {
        QFETCH(QString, file);
        QFETCH(QString, member);
        QFETCH(QString, feed);
        QFETCH(QString, summary);
        QFETCH(QString, status);
        QFETCH(QStringList, slotsRead);
        QFETCH(QByteArrayList, notWritten);
        QVERIFY(copyFixture(file, dir(), QStringLiteral("nimbrel.ini")));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::MemberSignIn), member);
        QCOMPARE(g.box(Setting::FeedPath), feed);
        QCOMPARE(g.summary, summary);
        QCOMPARE(g.view.status(), status);
        // A problem in the file makes exactly one status, and a file without one makes none.
        QCOMPARE(g.view.statuses.size(), status.isEmpty() ? 0 : 1);
        // Device keys never reach the device boxes from the feed file.
        QCOMPARE(g.box(Setting::ComPort), QStringLiteral(" "));
        QCOMPARE(g.box(Setting::Delimiter), QStringLiteral(" "));
        // Slots are compared as one list of short texts, so a failure shows which of them differs:
        // 1|temp is a number flag with a name, -|- a slot with nothing set.
        if (!slotsRead.isEmpty()) {
            QStringList read;
            for (int i = 0; i < kSlotCount; ++i) {
                const VarFlag &flag = g.slot(i).varUsed;
                const QString used = flag.kind == VarFlag::Kind::Unset ? QStringLiteral("-")
                                     : flag.kind == VarFlag::Kind::Number
                                         ? QString::number(flag.number)
                                         : flag.text;
                read << used + QLatin1Char('|') + g.slot(i).varName.value_or(QStringLiteral("-"));
            }
            QCOMPARE(read, slotsRead);
        }
        g.files.saveFeed();
        const QByteArray written = readBytes(feedPath());
        for (const QByteArray &text : notWritten)
            QVERIFY2(!written.contains(text), text.constData());
    }

    void deviceFileRules_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QString>("endOfData");
        QTest::addColumn<QString>("status");

        // ENDCODE decides the box even when it stands before ENDDATA, so the reader cannot simply
        // let the last line win.
        QTest::newRow("ENDCODE wins wherever it stands") << "device-endcode-first.ini"
                                                         << "2"
                                                         << " "
                                                         << ";"
                                                         << "13"
                                                         << "";
        QTest::newRow("feed keys skipped") << "device-feed-keys.ini"
                                           << "7"
                                           << "4800"
                                           << " "
                                           << " "
                                           << "";
        // The two bad codes leave the start-up space in their boxes, while port and speed are
        // still taken; both go into one status, joined by a semicolon.
        QTest::newRow("codes out of range")
            << "device-bad-codes.ini"
            << "2"
            << "9600"
            << " "
            << " "
            << "device.ini is damaged: DELIMIT is not a character code from 0 to 255; ENDDATA "
               "is not a character code from 0 to 255";
        // Empty and start-up texts are told apart here: an empty code gives an empty box, while
        // the speed box keeps its start-up space.
        QTest::newRow("empty codes give empty boxes") << "device-empty-codes.ini"
                                                      << "2"
                                                      << " "
                                                      << ""
                                                      << ""
                                                      << "";
    }

    void deviceFileRules()
    {
        QFETCH(QString, file);
        QFETCH(QString, port);
        QFETCH(QString, speed);
        QFETCH(QString, delimiter);
        QFETCH(QString, endOfData);
        QFETCH(QString, status);
        QVERIFY(copyFixture(file, dir(), QStringLiteral("device.ini")));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::ComPort), port);
        QCOMPARE(g.box(Setting::PortSpeed), speed);
        QCOMPARE(g.box(Setting::Delimiter), delimiter);
        QCOMPARE(g.box(Setting::EndOfData), endOfData);
        QCOMPARE(g.view.status(), status);
        // There is no feed file in this test, so the feed boxes must still have their start-up
        // texts.
        QCOMPARE(g.box(Setting::MemberSignIn), QStringLiteral(" "));
        QCOMPARE(g.box(Setting::FeedPassword), initialText(Setting::FeedPassword));
    }

    void emptyDelimiterBoxWritesAnEmptyValue()
    {
        Run g(dir());
        g.startUp();
        g.set(Setting::Delimiter, QString());
        g.set(Setting::EndOfData, QString());
        g.files.savedev();
        QVERIFY(g.view.statuses.isEmpty());
        // Empty boxes give lines that begin with the comma, start-up boxes lines with a blank
        // before it. ENDCODE is empty as well, and it must not bring back anything at the restart.
        QCOMPARE(readBytes(devicePath()), QByteArray(" , PORT\r\n , SPEED\r\n , INTERVAL\r\n"
                                                     " , TIMEOUT\r\n , TRIGGER\r\n, DELIMIT\r\n"
                                                     ", ENDDATA\r\n, ENDCODE\r\n"));
        Run after(dir());
        after.startUp();
        QCOMPARE(after.box(Setting::Delimiter), QString());
        QCOMPARE(after.box(Setting::EndOfData), QString());
        QVERIFY(after.view.statuses.isEmpty());
    }

    void missingFilesKeepStartUpTexts()
    {
        Run g(dir());
        g.startUp();
        // Setting has to run from 0 to kSettingCount - 1 without gaps, which the cast relies on; a
        // new setting is then covered without a change here.
        for (int i = 0; i < kSettingCount; ++i)
            QCOMPARE(g.box(Setting(i)), initialText(Setting(i)));
        for (const VarSlot &slot : g.slotTable) {
            QCOMPARE(slot.varUsed.kind, VarFlag::Kind::Unset);
            QVERIFY(!slot.varName.has_value());
        }
        QCOMPARE(g.summary, QString());
        // A file that is not there is normal at a first start: it goes into the messages and not
        // into the status area.
        QVERIFY(g.view.statuses.isEmpty());
        QVERIFY(
            g.view.messages.contains(QStringLiteral("nimbrel.ini not found at ") + feedPath() +
                                     QStringLiteral("; its settings keep their start-up texts")));
    }

    // A feed file that is not there, or cannot be read, keeps nobody from the device file.
    void feedFileNotReadTheDeviceFileStillIs_data()
    {
        QTest::addColumn<bool>("folderInItsPlace");
        QTest::addColumn<QString>("status"); // how the status begins
        QTest::newRow("missing") << false << QString();
        QTest::newRow("a folder in its place") << true << "nimbrel.ini not read: ";
    }

    void feedFileNotReadTheDeviceFileStillIs()
    {
        QFETCH(bool, folderInItsPlace);
        QFETCH(QString, status);
        // A folder cannot be opened as a file by root either, which taking away the read
        // permission could not promise.
        if (folderInItsPlace)
            QVERIFY(QDir(dir()).mkdir(QStringLiteral("nimbrel.ini")));
        QVERIFY(writeBytes(devicePath(), kDeviceExample));
        Run g(dir());
        g.startUp();
        // The missing file must raise no status at all; startsWith() could not show that, as an
        // empty prefix matches any text.
        if (status.isEmpty())
            QVERIFY(g.view.statuses.isEmpty());
        else
            QVERIFY2(g.view.status().startsWith(status), qPrintable(g.view.status()));
        // Proof that the device file was read after the feed file was not: the start-up text would
        // be a space.
        QCOMPARE(g.box(Setting::ComPort), QStringLiteral("2"));
        QCOMPARE(g.box(Setting::EndOfData), QStringLiteral("1"));
    }

    void bothFilesDamagedNameBoth()
    {
        QVERIFY(copyFixture(QStringLiteral("feed-text-flag.ini"), dir(),
                            QStringLiteral("nimbrel.ini")));
        QVERIFY(copyFixture(QStringLiteral("device-bad-codes.ini"), dir(),
                            QStringLiteral("device.ini")));
        Run g(dir());
        g.startUp();
        // The problems stand in the order of the loads, feed file first, so the second load adds
        // to the text of the first.
        QCOMPARE(g.view.status(),
                 QStringLiteral("nimbrel.ini is damaged: V0USED is not a number; device.ini is "
                                "damaged: DELIMIT is not a character code from 0 to 255; ENDDATA "
                                "is not a character code from 0 to 255"));
        // The text flag is kept as it was read and never counts as enabled.
        QCOMPARE(g.slot(0).varUsed.kind, VarFlag::Kind::Text);
        QCOMPARE(g.slot(0).varUsed.asInt16(), 0);
    }

    void binaryGarbageIsReadAsFarAsItGoes()
    {
        // All 256 byte values in a row, so NUL, quote, comma and both line-end characters are
        // among them. The member line stands ahead of them and must be read; past it the test asks
        // for no more than that both loads come to an end.
        QByteArray junk;
        for (int i = 0; i < 256; ++i)
            junk.append(char(i));
        QVERIFY(writeBytes(feedPath(), "member1, MEMBER\r\n" + junk + junk));
        QVERIFY(writeBytes(devicePath(), junk + "\r\n2, PORT\r\n"));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::MemberSignIn), QStringLiteral("member1"));
    }

    // A settings folder that does not exist yet (the user's configuration folder on a
    // first run) is made by the first save.
    void saveIntoMissingDirectory()
    {
        // Two levels are missing, so making only the last folder would not do.
        const QString missing = QDir(dir()).filePath(QStringLiteral("gone/away"));
        Run g(missing);
        g.startUp();
        fillExample(g);
        g.files.saveFeed();
        g.files.savedev();
        QVERIFY(g.view.statuses.isEmpty());
        QCOMPARE(readBytes(QDir(missing).filePath(QStringLiteral("nimbrel.ini"))), kFeedExample);
        // The message names the full path, so the operator can find a folder the program made by
        // itself.
        QVERIFY(g.view.messages.contains(QStringLiteral("Feed settings saved to ") +
                                         QDir(missing).filePath(QStringLiteral("nimbrel.ini"))));
        Run after(missing);
        after.startUp();
        QCOMPARE(after.box(Setting::ComPort), QStringLiteral("2"));
        QCOMPARE(after.summary, QStringLiteral("temp, rh, "));
    }

    // The settings folder would lie under a plain file: it cannot be made, both saves say
    // so and the file stays as it was.
    void saveWhereTheDirectoryIsAFile()
    {
        const QString file = QDir(dir()).filePath(QStringLiteral("plain"));
        QVERIFY(writeBytes(file, "x"));
        // Once the settings folder is itself the plain file, once it would lie below it; neither
        // can be made.
        for (const QString &directory : {file, QDir(file).filePath(QStringLiteral("away"))}) {
            Run g(directory);
            g.startUp();
            g.files.saveFeed();
            QVERIFY2(g.view.status().startsWith(QStringLiteral("Feed settings not saved: ")),
                     qPrintable(g.view.status()));
            // The status begins with what failed; the message log must also name the file that
            // could not be written.
            QVERIFY(g.view.messages.join(QLatin1Char('\n'))
                        .contains(QDir(directory).filePath(QStringLiteral("nimbrel.ini"))));
            g.files.savedev();
            QVERIFY2(g.view.status().startsWith(QStringLiteral("Device settings not saved: ")),
                     qPrintable(g.view.status()));
            QCOMPARE(readBytes(file), QByteArray("x"));
        }
    }

    void diskFullKeepsTheOldFiles()
    {
        QVERIFY(writeBytes(feedPath(), kFeedExample));
        QVERIFY(writeBytes(devicePath(), kDeviceExample));
        Run g(dir());
        g.startUp();
        // Longer than the text on disk, so a save that wrote over the file in place would leave it
        // visibly changed.
        g.set(Setting::MemberSignIn, QStringLiteral("a much longer member sign-in than before"));
        g.set(Setting::ComPort, QStringLiteral("/dev/a-much-longer-device-name-than-before"));
        {
            // Each file needs more than 16 bytes, so both saves run into the limit partway.
            FileSizeLimit limit(16);
            QVERIFY(limit.ok());
            g.files.saveFeed();
            g.files.savedev();
        }
        QCOMPARE(readBytes(feedPath()), kFeedExample);
        QCOMPARE(readBytes(devicePath()), kDeviceExample);
        // No half-written helper file may stay behind; QDir::Hidden lists names that begin with a
        // dot as well.
        QCOMPARE(QDir(dir()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("device.ini"), QStringLiteral("nimbrel.ini")}));
        // The feed save came first, so its text is the first status; the latest one begins with
        // the device failure.
        QVERIFY2(g.view.statuses.at(0).startsWith(QStringLiteral("Feed settings not saved: ")),
                 qPrintable(g.view.statuses.at(0)));
        QVERIFY2(g.view.status().startsWith(QStringLiteral("Device settings not saved: ")),
                 qPrintable(g.view.status()));

        // With room again, the next save goes through and says so.
        g.files.savedev();
        QCOMPARE(g.view.status(), QStringLiteral("Device settings saved"));
        QVERIFY(
            readBytes(devicePath()).startsWith("/dev/a-much-longer-device-name-than-before, PORT"));
    }

    void valueTheFileCannotHoldIsRefused_data()
    {
        QTest::addColumn<bool>("feed");
        QTest::addColumn<Setting>("setting");
        // -1 puts the text into the setting's box; 0 and up puts it into that slot's name, and the
        // setting column is then not used.
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");

        // Read back, the first quote would open a quoted value and not belong to the text.
        QTest::newRow("leading quote")
            << true << Setting::MemberSignIn << -1 << "\"member"
            << "Feed settings not saved: Member sign-in begins with a double quote";
        // The reader skips blanks ahead of a value, so the quote behind them counts as leading.
        QTest::newRow("blanks then quote")
            << true << Setting::FeedPath << -1 << "  \"x\""
            << "Feed settings not saved: Feed path begins with a double quote";
        QTest::newRow("comma and quote")
            << true << Setting::FeedPath << -1 << "a,\"b"
            << "Feed settings not saved: Feed path holds both a comma and a double quote";
        QTest::newRow("slot name")
            << true << Setting::MemberSignIn << 2 << "t,\"C\""
            << "Feed settings not saved: Variable 3 name holds both a comma and a double quote";
        QTest::newRow("device box")
            << false << Setting::Trigger << -1 << "\""
            << "Device settings not saved: Trigger Character begins with a double quote";
        QTest::newRow("end of data box")
            << false << Setting::EndOfData << -1 << "1,\"3"
            << "Device settings not saved: End of data character holds both a comma and a "
               "double quote";
        // Characters beyond the code page would come back as question marks.
        QTest::newRow("beyond the code page")
            << true << Setting::MemberSignIn << -1 << QStringLiteral("lab \u20ac5")
            << QStringLiteral("Feed settings not saved: Member sign-in holds a character the "
                              "settings file cannot hold: \u20ac");
        // The accented e before it is Latin-1 and can be held, so the first character that cannot
        // is the one named.
        QTest::newRow("the first of several")
            << true << Setting::FeedPath << -1 << QStringLiteral("caf\u00e9 \u0105\u20ac")
            << QStringLiteral("Feed settings not saved: Feed path holds a character the settings "
                              "file cannot hold: \u0105");
        QTest::newRow("slot name, a character beyond 16 bits")
            << true << Setting::MemberSignIn << 1 << QStringLiteral("temp \U0001F321")
            << QStringLiteral("Feed settings not saved: Variable 2 name holds a character the "
                              "settings file cannot hold: \U0001F321");
        // Its first character is the one that is written, so here it must fit; boxRoundTrip()
        // shows a later one being ignored.
        QTest::newRow("delimiter beyond the code page")
            << false << Setting::Delimiter << -1 << QStringLiteral("\u0142")
            << QStringLiteral("Device settings not saved: Variable delimiter holds a character "
                              "the settings file cannot hold: \u0142");
        // The letter is a Cyrillic one that looks like a Latin C, so the box looks right although
        // the file cannot hold it.
        QTest::newRow("com port beyond the code page")
            << false << Setting::ComPort << -1 << QStringLiteral("/dev/tty\u04210")
            << QStringLiteral("Device settings not saved: COM port holds a character the "
                              "settings file cannot hold: \u0421");
        // Unlike the delimiter, this box is written whole on the ENDCODE line, so a later
        // character counts as well.
        QTest::newRow("end of data beyond the code page after its first character")
            << false << Setting::EndOfData << -1 << QStringLiteral("1\u20ac")
            << QStringLiteral("Device settings not saved: End of data character holds a "
                              "character the settings file cannot hold: \u20ac");
    }

    void valueTheFileCannotHoldIsRefused()
    {
        QFETCH(bool, feed);
        QFETCH(Setting, setting);
        QFETCH(int, slot);
        QFETCH(QString, text);
        QFETCH(QString, status);
        QVERIFY(writeBytes(feedPath(), kFeedExample));
        QVERIFY(writeBytes(devicePath(), kDeviceExample));
        Run g(dir());
        g.startUp();
        // Marks the password as one to be stored, so that for a feed save the empty list of store
        // writes at the end means that the refusal held it back.
        g.files.feedPasswordEdited();
        if (slot >= 0)
            g.slot(slot).varName = text;
        else
            g.set(setting, text);
        if (feed)
            g.files.saveFeed();
        else
            g.files.savedev();
        QCOMPARE(g.view.status(), status);
        QCOMPARE(g.view.statuses.size(), 1);
        const QString line = g.view.messages.last();
        QVERIFY2(line.startsWith(status + QStringLiteral(". ")), qPrintable(line));
        QVERIFY2(line.endsWith((feed ? feedPath() : devicePath()) +
                               QStringLiteral(" was left as it was.")),
                 qPrintable(line));
        // Neither file may change, the refused one included, and a refused feed save does not send
        // the password to the store either.
        QCOMPARE(readBytes(feedPath()), kFeedExample);
        QCOMPARE(readBytes(devicePath()), kDeviceExample);
        QVERIFY(g.store.writes.isEmpty());
    }

    // The quotes say where a value ends: the blanks inside them are part of it. A file of
    // an older version without quotes reads as it always did.
    void blanksInsideQuotesSurvive()
    {
        // MEMBER and V0NAME have quotes and keep their blanks; FEEDUSER has none and is trimmed.
        QVERIFY(writeBytes(feedPath(), "\" a,b \", MEMBER\r\n  lab user  , FEEDUSER\r\n"
                                       " 1 , V0USED\r\n\"  \", V0NAME\r\n"));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::MemberSignIn), QStringLiteral(" a,b "));
        QCOMPARE(g.box(Setting::FeedPath), QStringLiteral("lab user"));
        QCOMPARE(g.slot(0).varName.value_or(QString()), QStringLiteral("  "));
        g.files.saveFeed();
        QVERIFY(readBytes(feedPath()).startsWith("\" a,b \", MEMBER\r\nlab user, FEEDUSER\r\n"));

        Run after(dir());
        after.startUp();
        QCOMPARE(after.box(Setting::MemberSignIn), QStringLiteral(" a,b "));
        // Blanks alone need no quotes, so they are written bare and read as an empty name.
        QVERIFY(!after.slot(0).varName.has_value());
    }

    // The signals carry which file, which value and why, not only words.
    void outcomesAreFacts()
    {
        QVERIFY(copyFixture(QStringLiteral("device-bad-codes.ini"), dir(),
                            QStringLiteral("device.ini")));
        Run g(dir());
        // Set up before the load, as a spy records only what is emitted after it was made.
        QSignalSpy problems(&g.files, &SettingsFiles::loadProblem);
        g.startUp();
        // One signal carries both bad codes: the damaged file is reported once, with a list.
        QCOMPARE(problems.size(), 1);
        const auto problem = problems.at(0).at(0).value<LoadProblem>();
        QCOMPARE(problem.kind, LoadProblem::Kind::Damaged);
        QCOMPARE(problem.file, SettingsFile::Device);
        QCOMPARE(problem.path, devicePath());
        QCOMPARE(
            problem.damage,
            (QList<FileDamage>{{FileDamage::Kind::NotACharacterCode, QStringLiteral("DELIMIT")},
                               {FileDamage::Kind::NotACharacterCode, QStringLiteral("ENDDATA")}}));

        QSignalSpy saved(&g.files, &SettingsFiles::saved);
        QSignalSpy notSaved(&g.files, &SettingsFiles::notSaved);
        g.set(Setting::Delimiter, QStringLiteral("\u0142"));
        g.files.savedev();
        QCOMPARE(notSaved.size(), 1);
        QCOMPARE(notSaved.at(0).at(0).value<SettingsFile>(), SettingsFile::Device);
        const auto refused = notSaved.at(0).at(1).value<SaveFailure>();
        // Refused means that a value itself stood in the way; refusal then tells which value, what
        // is wrong with it and which character is to blame.
        QCOMPARE(refused.kind, SaveFailure::Kind::Refused);
        QCOMPARE(refused.refusal.value, SettingsValue::ofSetting(Setting::Delimiter));
        QCOMPARE(refused.refusal.problem, ValueProblem::NotInCodePage);
        QCOMPARE(refused.refusal.character, U'\u0142');

        g.set(Setting::Delimiter, QStringLiteral(","));
        g.files.savedev();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.at(0).at(0).value<SettingsFile>(), SettingsFile::Device);
        QCOMPARE(saved.at(0).at(1).toBool(), true); // it clears the refusal's text
        g.files.savedev();
        // The flag is false now, as there was no failure text left to clear.
        QCOMPARE(saved.at(1).at(1).toBool(), false);
    }

    // --- the feed password ---

    void storedPasswordFillsTheBox()
    {
        QVERIFY(writeBytes(feedPath(), kFeedExample));
        Run g(dir());
        g.startUp(ReadStatus::Found, QStringLiteral(" s3cret "));
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral(" s3cret "));
        QVERIFY(g.view.statuses.isEmpty());
        // Saving the feed sends the password to the store even when it came from there and has not
        // changed; its blanks go along.
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        QCOMPARE(g.store.writes.at(0).service, QStringLiteral("NimbrelGate"));
        QCOMPARE(g.store.writes.at(0).key, QStringLiteral("FEEDPASSWORD"));
        QCOMPARE(g.store.writes.at(0).text, QStringLiteral(" s3cret "));
        // Neither the password nor its key may reach the file, as the entry lives in the store.
        QVERIFY(!readBytes(feedPath()).contains("s3cret"));
        QVERIFY(!readBytes(feedPath()).contains("FEEDPASSWORD"));
        g.store.answerWrites();
        QVERIFY(g.view.statuses.isEmpty());
    }

    void noEntryKeepsTheBoxAndSaveStoresWhatIsThere()
    {
        Run g(dir());
        g.startUp(ReadStatus::NotFound);
        QCOMPARE(g.box(Setting::FeedPassword), initialText(Setting::FeedPassword));
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        // NotFound is a clear answer: nothing in the store can be lost, so the save may write even
        // a box nobody has touched. A failed read is treated the other way.
        QCOMPARE(g.store.writes.at(0).text, initialText(Setting::FeedPassword));
    }

    // The file's FEEDPASSWORD line moves to the store, and leaves the file only once the
    // store has it: a store that refuses it (or a program ended before its answer) leaves
    // the password where it was, not nowhere.
    void passwordLineIsMigrated_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("the store takes it") << true;
        QTest::newRow("the store refuses it") << false;
    }

    void passwordLineIsMigrated()
    {
        QFETCH(bool, stored);
        QVERIFY(copyFixture(QStringLiteral("feed-with-password.ini"), dir(),
                            QStringLiteral("nimbrel.ini")));
        Run g(dir());
        // The file's line wins over the store's entry.
        g.startUp(ReadStatus::Found, QStringLiteral("from-store"));
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral("legacy-Pw9"));
        QCOMPARE(g.box(Setting::MemberSignIn), QStringLiteral("member1"));
        QCOMPARE(g.summary, QStringLiteral("temp, "));
        // A second change in the same save, to show that the other values are written at once and
        // do not wait for the store.
        g.set(Setting::FeedPath, QStringLiteral("feed2"));
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        QCOMPARE(g.store.writes.at(0).text, QStringLiteral("legacy-Pw9"));
        const QByteArray head = "member1, MEMBER\r\nfeed2, FEEDUSER\r\n";
        // The line that follows head has 26 bytes: 10 for legacy-Pw9, 2 for the comma and blank,
        // 12 for the key and 2 for CR LF. The store has not answered yet, so the password is still
        // in the file.
        QCOMPARE(readBytes(feedPath()).left(head.size() + 26),
                 head + "legacy-Pw9, FEEDPASSWORD\r\n");
        // Typed after the save, not saved: not what the file gets once the store answers.
        g.set(Setting::MemberSignIn, QStringLiteral("unsaved"));
        g.store.answerWrites(stored, QStringLiteral("no credential store is available"));
        const QByteArray written = readBytes(feedPath());
        // Once the store has taken the password the file is written again without that line. The
        // feed2 in head shows that the saved values were used, and member1 that the unsaved text
        // was not.
        QVERIFY(written.startsWith(stored ? head + " 1 , V0USED\r\n"
                                          : head + "legacy-Pw9, FEEDPASSWORD\r\n"));
        QCOMPARE(written.contains("legacy-Pw9"), !stored);
        // Success passes without a word; a refusal must be told, along with where the password
        // still is.
        QCOMPARE(g.view.statuses.isEmpty(), stored);
        if (!stored)
            QVERIFY(g.view.messages.last().contains(QStringLiteral("It stays on the FEEDPASSWORD "
                                                                   "line of ")));

        Run after(dir());
        // After a refusal the store has no entry, so value() gives an empty text. The file's line
        // wins over it, and either way the same password comes back.
        after.startUp(ReadStatus::Found,
                      g.store.entries.value(QStringLiteral("NimbrelGate/FEEDPASSWORD")));
        QCOMPARE(after.box(Setting::FeedPassword), QStringLiteral("legacy-Pw9"));
        QCOMPARE(after.box(Setting::FeedPath), QStringLiteral("feed2"));
    }

    // A password whose blanks its quotes kept is still the same password on the line the
    // save keeps while the store has not taken it.
    void passwordLineKeepsItsBlanks()
    {
        QVERIFY(writeBytes(feedPath(), "member1, MEMBER\r\n\" Pw 9\t\", FEEDPASSWORD\r\n"));
        Run g(dir());
        g.startUp();
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral(" Pw 9\t"));
        g.files.saveFeed();
        g.store.answerWrites(false, QStringLiteral("no credential store is available"));
        // A tab and blanks at the ends would be trimmed from a bare value, so the password line
        // gets quotes although it has no comma.
        QVERIFY(readBytes(feedPath()).contains("\" Pw 9\t\", FEEDPASSWORD\r\n"));

        Run after(dir());
        after.startUp();
        QCOMPARE(after.box(Setting::FeedPassword), QStringLiteral(" Pw 9\t"));
    }

    void emptyPasswordLineCountsAsRead()
    {
        QVERIFY(copyFixture(QStringLiteral("feed-empty-password.ini"), dir(),
                            QStringLiteral("nimbrel.ini")));
        Run g(dir());
        g.startUp(ReadStatus::Found, QStringLiteral("from-store"));
        // An empty line is still a password line: it wins over the store's entry, and the next
        // save stores the empty text.
        QCOMPARE(g.box(Setting::FeedPassword), QString());
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        QCOMPARE(g.store.writes.at(0).text, QString());
    }

    void failedReadNeverOverwritesTheStoredPassword()
    {
        QVERIFY(writeBytes(feedPath(), kFeedExample));
        Run g(dir());
        g.startUp(ReadStatus::Failed, QString(),
                  QStringLiteral("the credential store did not answer within 5 s"));
        QCOMPARE(g.box(Setting::FeedPassword), initialText(Setting::FeedPassword));
        QCOMPARE(g.view.status(),
                 QStringLiteral(
                     "Feed password not read: the credential store did not answer within 5 s"));
        g.set(Setting::MemberSignIn, QStringLiteral("member2"));
        g.files.saveFeed();
        // The store may well hold a good password that merely could not be read. Writing the box
        // now would replace it with the start-up text, so the save leaves the store alone and says
        // so.
        QVERIFY(g.store.writes.isEmpty());
        QCOMPARE(g.view.status(),
                 QStringLiteral("Feed password not stored: the stored password could not be read "
                                "at start-up; type it again to replace it"));
        // The file itself was saved.
        QVERIFY(readBytes(feedPath()).startsWith("member2, MEMBER\r\n"));

        // Typing a password makes it the one to store.
        g.set(Setting::FeedPassword, QStringLiteral("typed"));
        // Setting the box is not enough, as the program itself does that too; this call tells that
        // the operator typed the text.
        g.files.feedPasswordEdited();
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        QCOMPARE(g.store.writes.at(0).text, QStringLiteral("typed"));
        // Shown although the store has not answered yet: the save replaces the earlier failure
        // text, and the answer below leaves it as it is.
        QCOMPARE(g.view.status(), QStringLiteral("Feed settings saved"));
        g.store.answerWrites();
        QCOMPARE(g.view.status(), QStringLiteral("Feed settings saved"));
    }

    void withoutAStartUpReadNothingIsStored()
    {
        Run g(dir());
        // setStoredPassword() is not called here, unlike in startUp(); the feed load must then
        // treat the password as not read.
        g.files.loadFeed();
        g.files.loaddev();
        QVERIFY(g.view.status().startsWith(QStringLiteral("Feed password not read: ")));
        g.files.saveFeed();
        QVERIFY(g.store.writes.isEmpty());
        QVERIFY(QFileInfo::exists(feedPath()));
    }

    void lateAnswerFillsTheBox()
    {
        Run g(dir());
        g.startUp(ReadStatus::Failed, QString(),
                  QStringLiteral("the credential store did not answer within 5 s"));
        // The answer that came too late for the start-up arrives as a signal and ends the failed
        // state, so the save below may write to the store again.
        g.store.answerRead(ReadStatus::Found, QStringLiteral("late"));
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral("late"));
        QCOMPARE(g.view.status(), QStringLiteral("Feed password read from the credential store"));
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
        QCOMPARE(g.store.writes.at(0).text, QStringLiteral("late"));
    }

    void lateAnswerDoesNotReplaceATypedPassword()
    {
        Run g(dir());
        g.startUp(ReadStatus::Failed, QString(), QStringLiteral("timed out"));
        g.set(Setting::FeedPassword, QStringLiteral("typed"));
        // From here on the text belongs to the operator, and an answer still on its way must not
        // replace it.
        g.files.feedPasswordEdited();
        g.store.answerRead(ReadStatus::Found, QStringLiteral("late"));
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral("typed"));
    }

    void lateNoEntryAllowsTheSave()
    {
        Run g(dir());
        g.startUp(ReadStatus::Failed, QString(), QStringLiteral("timed out"));
        // Late, but clear: there is no entry to lose, so the next save may store the box.
        g.store.answerRead(ReadStatus::NotFound, QString());
        g.files.saveFeed();
        QCOMPARE(g.store.writes.size(), 1);
    }

    void answerDuringTheStartUpReadIsTakenOnce()
    {
        Run g(dir());
        // As inside readBlocking: the signal comes first, then the window passes it on.
        g.store.answerRead(ReadStatus::Found, QStringLiteral("pw"));
        // The signal came before setStoredPassword() and must not be taken for a late answer,
        // which would raise the status about a password read from the store.
        g.startUp(ReadStatus::Found, QStringLiteral("pw"));
        QCOMPARE(g.box(Setting::FeedPassword), QStringLiteral("pw"));
        QVERIFY(g.view.statuses.isEmpty());
    }

    void storeRefusalIsReportedWhenItArrives()
    {
        Run g(dir());
        g.startUp(ReadStatus::NotFound);
        g.set(Setting::FeedPassword, QStringLiteral("Distinct-Pw-77"));
        g.files.feedPasswordEdited();
        g.files.saveFeed();
        QVERIFY(g.view.statuses.isEmpty());
        QCOMPARE(g.store.unansweredWrites(), 1);
        g.store.answerWrites(false, QStringLiteral("cannot store NimbrelGate/FEEDPASSWORD: no "
                                                   "credential store is available"));
        QCOMPARE(g.view.status(), QStringLiteral("Feed password not stored: cannot store "
                                                 "NimbrelGate/FEEDPASSWORD: no credential store "
                                                 "is available"));
        QVERIFY(QFileInfo::exists(feedPath()));
        // The password must not show up in the file, the messages or the statuses, even when
        // storing it fails.
        QVERIFY(!readBytes(feedPath()).contains("Distinct-Pw-77"));
        for (const QString &m : g.view.messages)
            QVERIFY(!m.contains(QStringLiteral("Distinct-Pw-77")));
        for (const QString &s : g.view.statuses)
            QVERIFY(!s.contains(QStringLiteral("Distinct-Pw-77")));

        // A later save that stores it clears the text.
        g.files.saveFeed();
        // The new save clears the refusal's text before the store has answered the second write.
        QCOMPARE(g.view.status(), QStringLiteral("Feed settings saved"));
        g.store.answerWrites();
        QCOMPARE(g.view.status(), QStringLiteral("Feed settings saved"));
    }

    void fileAndStoreFailuresShowTogether()
    {
        QVERIFY(writeBytes(QDir(dir()).filePath(QStringLiteral("plain")), "x"));
        // The settings folder would lie below a plain file, so the file save fails while the store
        // is still asked to take the password.
        Run g(QDir(dir()).filePath(QStringLiteral("plain/program")));
        g.startUp(ReadStatus::NotFound);
        g.files.saveFeed();
        const QString fileFailure = g.view.status();
        QVERIFY2(fileFailure.startsWith(QStringLiteral("Feed settings not saved: ")),
                 qPrintable(fileFailure));
        g.store.answerWrites(false, QStringLiteral("locked"));
        // The store's answer comes later and is added to the file's failure, not put in its place.
        QCOMPARE(g.view.status(),
                 fileFailure + QStringLiteral("; Feed password not stored: locked"));
    }

    void otherWritesOfTheStoreAreNotOurs()
    {
        Run g(dir());
        g.startUp(ReadStatus::NotFound);
        // No save was made, so files waits for no answer, and this one must be for somebody else's
        // write.
        emit g.store.writeFinished(false, QStringLiteral("someone else's"));
        QVERIFY(g.view.statuses.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "TestSettingsFiles.moc"
