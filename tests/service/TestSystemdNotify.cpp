/*
 * Checks the exact datagrams the notification functions send and the beat derived from the
 * watchdog variables. Setup binds a socket in a temporary directory before NOTIFY_SOCKET names it;
 * a test then calls a function and reads back what arrived through receive(). The tests share that
 * one socket and the process environment, so a message left unread or a variable left changed
 * would reach the next test.
 */
#include "platform/SystemdNotify.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The test stands in for systemd: it binds the datagram socket that $NOTIFY_SOCKET names and
// reads what the service tells it.
class TestSystemdNotify : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Stays -1 when the setup skips or fails early, and the cleanup then closes nothing.
    int m_socket = -1;

    // The next message, or "<none>" when none arrives within waitMs.
    QByteArray receive(int waitMs = 5000)
    {
        pollfd p{m_socket, POLLIN, 0};
        // A timeout gives 0 and an error -1; both end here, so recv is called only when there is
        // something to take.
        if (::poll(&p, 1, waitMs) != 1)
            return "<none>";
        char buf[4096];
        const ssize_t n = ::recv(m_socket, buf, sizeof buf, 0);
        return n < 0 ? QByteArray("<error>") : QByteArray(buf, n);
    }

private slots:
    void initTestCase()
    {
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the notifications do nothing");
        QVERIFY(m_dir.isValid());
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("notify")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly smaller, so that a zero byte from address{} still ends the path after the copy.
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(m_socket >= 0);
        QVERIFY(::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        qputenv("NOTIFY_SOCKET", path);
    }

    void cleanupTestCase()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    // Set before the first call, as systemd sets it before the start.
    void askedWhenTheSocketIsNamed() { QVERIFY(nimbrel::systemdNotifyAsked()); }

    void tellsReadyStatusAndStopping_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ready") << "ready" << QString() << QByteArray("READY=1");
        QTest::newRow("status") << "status"
                                << "Total saved: 3" << QByteArray("STATUS=Total saved: 3");
        QTest::newRow("status, not ASCII")
            << "status" << QStringLiteral("Not started: Port Speed \u00ab9600x\u00bb")
            << QStringLiteral("STATUS=Not started: Port Speed \u00ab9600x\u00bb").toUtf8();
        // A line end would smuggle in an assignment of its own.
        QTest::newRow("status of several lines") << "status"
                                                 << "Not started: bad\r\nREADY=1\n"
                                                 << QByteArray("STATUS=Not started: bad READY=1");
        QTest::newRow("stopping") << "stopping" << QString() << QByteArray("STOPPING=1");
        QTest::newRow("watchdog") << "watchdog" << QString() << QByteArray("WATCHDOG=1");
    }

    void tellsReadyStatusAndStopping()
    {
        QFETCH(QString, step);
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        if (step == QLatin1String("ready"))
            nimbrel::notifyReady();
        else if (step == QLatin1String("status"))
            nimbrel::notifyStatus(text);
        else if (step == QLatin1String("watchdog"))
            nimbrel::notifyWatchdog();
        else
            nimbrel::notifyStopping();
        QCOMPARE(receive(), expected);
        // The socket queue is local, so a second message would be there already; no wait is needed
        // to show that only one was sent.
        QCOMPARE(receive(0), QByteArray("<none>"));
    }

    void watchdogBeat_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid"); // "self": this process's
        QTest::addColumn<int>("beatMs");
        QTest::newRow("not asked") << QByteArray() << QByteArray() << 0;
        // Half the interval: 20000000 microseconds are 20 s, so the beat is 10000 ms.
        QTest::newRow("asked, no pid") << QByteArray("20000000") << QByteArray() << 10000;
        QTest::newRow("asked of this process")
            << QByteArray("3000000") << QByteArray("self") << 1500;
        QTest::newRow("asked of another process") << QByteArray("3000000") << QByteArray("1") << 0;
        QTest::newRow("zero") << QByteArray("0") << QByteArray() << 0;
        QTest::newRow("not a number") << QByteArray("30s") << QByteArray() << 0;
        // Half a microsecond would round to 0, which means no watchdog, so the least beat is 1 ms.
        QTest::newRow("below a millisecond") << QByteArray("1") << QByteArray() << 1;
    }

    void watchdogBeat()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(int, beatMs);
        if (pid == "self")
            pid = QByteArray::number(qint64(::getpid()));
        // A null array means the variable is absent, which is not the same as an empty one.
        usec.isNull() ? qunsetenv("WATCHDOG_USEC") : qputenv("WATCHDOG_USEC", usec);
        pid.isNull() ? qunsetenv("WATCHDOG_PID") : qputenv("WATCHDOG_PID", pid);
        QCOMPARE(nimbrel::watchdogBeatMs(), beatMs);
        // Cleared again, as the variables would outlive this row.
        qunsetenv("WATCHDOG_USEC");
        qunsetenv("WATCHDOG_PID");
    }

    void silentOutsideAUnit()
    {
        qunsetenv("NOTIFY_SOCKET");
        nimbrel::notifyReady();
        nimbrel::notifyStatus(QStringLiteral("Total saved: 1"));
        // A passing run waits this time out in full, so it is shorter than receive()'s default.
        QCOMPARE(receive(200), QByteArray("<none>"));
        // Put back, as the variable belongs to the whole process.
        qputenv("NOTIFY_SOCKET", QFile::encodeName(m_dir.filePath(QStringLiteral("notify"))));
    }
};

QTEST_GUILESS_MAIN(TestSystemdNotify)
#include "TestSystemdNotify.moc"
