// The gateway's reload of the settings files: both files are read into settings of their own
// and checked first, and only then taken, all of them or none.

#include "tests/support/FakeGateway.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// Each line holds the value first and its key after the comma. Blanks around a value, as in " 1 ",
// are part of the normal format. The password is not in here; it comes in through GivenPassword.
const QByteArray kFeed = "lab user, MEMBER\r\nsite/t1, FEEDUSER\r\n 1 , V0USED\r\ntemp, V0NAME\r\n";
const QByteArray kDevice = "3, PORT\r\n9600, SPEED\r\n2, INTERVAL\r\n5, TIMEOUT\r\n33, TRIGGER\r\n"
                           " 44 , DELIMIT\r\n13, ENDCODE\r\n";
// Sign-in, feed and variable name differ from the first set, so a mix of old and new settings
// would show.
const QByteArray kNewFeed =
    "new user, MEMBER\r\nsite/t2, FEEDUSER\r\n 1 , V0USED\r\nhumidity, V0NAME\r\n";
// Port, speed and Interval change, while the other lines stay as they were.
const QByteArray kNewDevice = "4, PORT\r\n19200, SPEED\r\n1, INTERVAL\r\n5, TIMEOUT\r\n33, "
                              "TRIGGER\r\n 44 , DELIMIT\r\n13, ENDCODE\r\n";

// Replaces the whole file and reports a short write as failure. The QFile closes as the function
// returns, so the gateway reads the file after its bytes are handed over.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

GivenPassword filePassword(const QString &password)
{
    GivenPassword given;
    given.kind = GivenPassword::Kind::File;
    given.password = password;
    return given;
}

} // namespace

// Each test starts a gateway on one pair of files, overwrites both while it runs and then reloads.
// The password has to be given before loadSettings, and start comes after both.
class TestGatewayReload : public QObject
{
    Q_OBJECT
private slots:
    // A fault in either file keeps every setting of both, and the running port as it was.
    void keepsBothFilesOnAFaultInEither_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QByteArray>("device");
        // Holds just the start of the message, as the test compares with startsWith.
        QTest::addColumn<QString>("reason");

        // The literal is split after \x01 because a hex escape takes in every hex digit that
        // follows, and the two zeros would become part of it.
        QTest::newRow("control byte in device.ini")
            << kNewFeed << QByteArray(kNewDevice).replace("19200", "192\x01" "00")
            << "device.ini is damaged: SPEED holds a control character";
        QTest::newRow("control byte in nimbrel.ini")
            << QByteArray(kNewFeed).replace("site/t2", "site\x02t2") << kNewDevice
            << "nimbrel.ini is damaged: FEEDUSER holds a control character";
        QTest::newRow("slot flag not a number")
            << QByteArray(kNewFeed).replace(" 1 , V0USED", "yes, V0USED") << kNewDevice
            << "nimbrel.ini is damaged: V0USED is not a number";
        // Zero is a readable number, so the file is not called damaged; it is the check of the
        // values that refuses it. The text after the quoted value is left open.
        QTest::newRow("Time Out that Start refuses")
            << kNewFeed << QByteArray(kNewDevice).replace("5, TIMEOUT", "0, TIMEOUT")
            << "device.ini: Time Out (s) \"0\" ";
    }

    void keepsBothFilesOnAFaultInEither()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QByteArray, device);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("nimbrel.ini")), kFeed));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("device.ini")), kDevice));
        // Made after dir and so destroyed before it, while the folder with the settings files
        // still exists.
        FakeGateway g(nullptr, dir.path());
        g.gateway.usePassword(filePassword(QStringLiteral("pw")));
        g.gateway.loadSettings();
        g.gateway.start();
        QVERIFY(g.gateway.running());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("nimbrel.ini")), feed));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("device.ini")), device));
        // Taken after start, so the comparison is with the settings of the running gateway, the
        // old password included.
        std::array<QString, kSettingCount> before;
        for (int i = 0; i < kSettingCount; ++i)
            before[size_t(i)] = g.settings.setting(Setting(i));
        const VariableSlots slotsBefore = g.gateway.variableSlots();
        // Counted after start, so an attempt by the reload to reopen the port would show, even one
        // under the old name.
        const int opens = g.port.openCount;

        // The password offered differs from the old one as well, and must be dropped together with
        // the files.
        const ReloadOutcome outcome = g.gateway.reloadSettings(filePassword(QStringLiteral("new")));
        QVERIFY(!outcome.applied);
        QVERIFY2(outcome.reason.startsWith(reason), qPrintable(outcome.reason));
        for (int i = 0; i < kSettingCount; ++i)
            QCOMPARE(g.settings.setting(Setting(i)), before[size_t(i)]);
        // Slot 0 is the one slot these files fill, so its name tells old from new.
        QCOMPARE(g.gateway.variableSlots()[0].varName, slotsBefore[0].varName);
        QCOMPARE(g.port.openCount, opens);
        QCOMPARE(g.port.commPort, QStringLiteral("3"));
        QCOMPARE(g.state.intervalMinutes, qint64(2));
        QVERIFY(g.gateway.running());
    }

    // Whole files are taken: the feed at once, the port reopened at its new name and speed,
    // the new Interval counted from the minutes already gone.
    void takesBothFilesWhenWhole()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("nimbrel.ini")), kFeed));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("device.ini")), kDevice));
        FakeGateway g(nullptr, dir.path());
        g.gateway.usePassword(filePassword(QStringLiteral("pw")));
        g.gateway.loadSettings();
        g.gateway.start();
        QVERIFY(g.gateway.running());
        // One tick stands for one minute, so one of the old Interval's two has gone when the
        // reload comes.
        g.timer1.fire();
        QCOMPARE(g.state.minuteCount, qint64(1));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("nimbrel.ini")), kNewFeed));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("device.ini")), kNewDevice));
        // Made after the first tick, so it counts requests from the reload onwards.
        QSignalSpy requested(&g.gateway, &Gateway::packetRequested);
        const int opens = g.port.openCount;

        const ReloadOutcome outcome = g.gateway.reloadSettings(filePassword(QStringLiteral("new")));
        QVERIFY2(outcome.applied, qPrintable(outcome.reason));
        QCOMPARE(g.settings.setting(Setting::MemberSignIn), QStringLiteral("new user"));
        QCOMPARE(g.settings.setting(Setting::FeedPath), QStringLiteral("site/t2"));
        QCOMPARE(g.settings.setting(Setting::FeedPassword), QStringLiteral("new"));
        // varName is an optional, so the expected name is wrapped to compare like with like.
        QCOMPARE(g.gateway.variableSlots()[0].varName, std::optional(QStringLiteral("humidity")));
        // Exactly one more opening: name and speed change together and must not cost a reopening
        // each.
        QCOMPARE(g.port.openCount, opens + 1);
        QVERIFY(g.port.portOpen());
        QCOMPARE(g.port.commPort, QStringLiteral("4"));
        QCOMPARE(g.port.speed, 19200);
        QCOMPARE(g.state.intervalMinutes, qint64(1));
        QCOMPARE(g.gateway.statistics().intervalSeconds, qint64(60));
        // One minute had gone of the old two: the next tick asks.
        g.timer1.fire();
        // One in all, so the reload itself asked for no packet and the tick asked once.
        QCOMPARE(requested.count(), 1);
        QVERIFY(g.gateway.running());
    }
};

QTEST_GUILESS_MAIN(TestGatewayReload)
#include "TestGatewayReload.moc"
