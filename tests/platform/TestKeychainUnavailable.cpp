// The credential store when there is no Secret Service to reach: requests must fail
// quickly with a reason, and nothing may be stored elsewhere instead.
#include "platform/KeychainStore.h"
#include "tests/support/NeedTool.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>

using nimbrel::CredentialStore;
using nimbrel::KeychainStore;

namespace
{

// Passed as the sole argument when busWithoutSecretServiceFails restarts this same executable
// under a bus of its own; main then takes the child path instead of running the tests.
const char childFlag[] = "--read-and-write-once";

// Child mode: one read and one write on whatever session bus the environment names; the
// answers go to stdout as "read <status> <reason>" and "write <ok> <reason>".
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    KeychainStore store;
    QString text;
    QString reason;
    const auto status = store.readBlocking(QStringLiteral("NimbrelGateTest"), QStringLiteral("K"),
                                           20000, &text, &reason);
    // The status goes out as its enum number because the parent compares this line with
    // int(ReadStatus::Failed). It must stay the first line on stdout.
    std::printf("read %d %s\n", int(status), qPrintable(reason));
    bool ok = false;
    bool answered = false;
    QObject::connect(&store, &CredentialStore::writeFinished, [&](bool good, const QString &r) {
        ok = good;
        answered = true;
        reason = r;
        app.quit();
    });
    store.write(QStringLiteral("NimbrelGateTest"), QStringLiteral("K"), QStringLiteral("secret"));
    // The answer may come from inside write() itself. quit() would then have run with no loop to
    // end, and an exec() started afterwards would never return, so the loop is entered only while
    // the answer is outstanding.
    if (!answered)
        app.exec();
    // Two failed requests still end in exit code 0. The parent learns of them from the printed
    // lines and takes another code as a failure of the run itself.
    std::printf("write %d %s\n", int(ok), qPrintable(reason));
    return 0;
}

} // namespace

class TestKeychainUnavailable : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Looks only at the files directly in dir, hidden ones included; the caller walks the
    // subfolders.
    static bool noFileHolds(const QString &dir, const QByteArray &secret)
    {
        const QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : files) {
            QFile f(QDir(dir).filePath(name));
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret))
                return false;
        }
        return true;
    }

private slots:
    // Qt Test runs this before the other tests. The changed environment is that of the whole
    // process, so the child started later inherits it too.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Nothing of the user's own session may answer: no display to autolaunch a bus
        // from, and a session bus address where nothing listens.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        // The home, config and data folders all move into m_dir, so a store that fell back to a
        // file there would write it where the write test searches.
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                "unix:path=" + m_dir.filePath(QStringLiteral("no-bus")).toLocal8Bit());
    }

    void readFailsWithoutSessionBus()
    {
        KeychainStore store;
        QSignalSpy done(&store, &CredentialStore::readFinished);
        store.read(QStringLiteral("NimbrelGateTest"), QStringLiteral("K"));
        // wait() counts only signals that arrive while it runs. An answer emitted inside read()
        // would therefore fail here: the failure has to come through the event loop, within five
        // seconds.
        QVERIFY(done.wait(5000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).value<CredentialStore::ReadStatus>(),
                 CredentialStore::ReadStatus::Failed);
        const QString reason = done.at(0).at(2).toString();
        qInfo() << reason;
        // Only the prefix is fixed. What follows depends on the system, so it is logged above
        // rather than compared.
        QVERIFY2(reason.startsWith(QStringLiteral("cannot read NimbrelGateTest/K: ")),
                 qPrintable(reason));
    }

    void writeFailsWithoutSessionBusAndStoresNothing()
    {
        KeychainStore store;
        QSignalSpy done(&store, &CredentialStore::writeFinished);
        store.write(QStringLiteral("NimbrelGateTest"), QStringLiteral("K"),
                    QStringLiteral("do-not-keep-me"));
        QVERIFY(done.wait(5000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toBool(), false);
        const QString reason = done.at(0).at(1).toString();
        qInfo() << reason;
        QVERIFY2(reason.startsWith(QStringLiteral("cannot store NimbrelGateTest/K: ")),
                 qPrintable(reason));
        // No plain-text fallback anywhere under the private home.
        QDirIterator it(m_dir.path(), QDir::Dirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        // The iterator yields the folders below m_dir but not m_dir itself, so the top folder is
        // checked separately.
        QVERIFY(noFileHolds(m_dir.path(), "do-not-keep-me"));
        // next() moves on and returns the folder; filePath() in the message then names that same
        // folder without moving further.
        while (it.hasNext())
            QVERIFY2(noFileHolds(it.next(), "do-not-keep-me"), qPrintable(it.filePath()));
    }

    void busWithoutSecretServiceFails()
    {
        const QString runSession =
            QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        NIMBREL_NEED_TOOL(!runSession.isEmpty(), "dbus-run-session", "dbus-daemon");
        // A bus of our own that can start no services, so no keyring daemon can appear.
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The configuration lists no service folders, so the bus has nothing to start on demand.
        // Its policy allows everything, so a request fails for want of a service and not for want
        // of permission.
        file.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig><type>session</type>"
                       "<listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" "
                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                       "</policy></busconfig>\n")
                       .arg(m_dir.path())
                       .toUtf8());
        // Closing flushes the buffered text to disk before the bus daemon reads the file.
        file.close();
        QProcess child;
        // The child's warnings go to this test's stderr, which keeps them out of the stdout lines
        // checked below.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(runSession,
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--"),
                     QCoreApplication::applicationFilePath(), QString::fromLatin1(childFlag)});
        // The child's read alone may take 20000 ms, so 30000 leaves ten seconds for the bus to
        // start and the write to be answered.
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList lines =
            QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'));
        qInfo() << lines;
        // Both lines end in a newline, so the split gives a third, empty element; hence at least
        // two and not exactly two.
        QVERIFY(lines.size() >= 2);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("read %1 cannot read NimbrelGateTest/K: ")
                                            .arg(int(CredentialStore::ReadStatus::Failed))),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("write 0 cannot store NimbrelGateTest/K: ")),
                 qPrintable(lines.at(1)));
    }
};

int main(int argc, char **argv)
{
    // Checked before any application object exists, since runChild makes its own and a process may
    // have only one.
    if (argc == 2 && std::strcmp(argv[1], childFlag) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeychainUnavailable test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestKeychainUnavailable.moc"
