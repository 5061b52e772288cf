#include "ToolProcess.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The simulated logger as the gateway meets it: its pty opened raw, a trigger written, the
// answer read back.
class TestSimLogger : public QObject
{
    Q_OBJECT

private slots:
    void answersTrigger_data();
    void answersTrigger();
    void goesAwayAfterAnswers();
    void streamsFromTheTrigger();

private:
    // Opens the device raw and collects every read it gives.
    struct Device {
        int fd = -1;
        QList<QByteArray> reads;
        bool gone = false;
        std::unique_ptr<QSocketNotifier> notifier;
        ~Device()
        {
            notifier.reset();
            if (fd >= 0)
                ::close(fd);
        }
    };
    static bool open(const QByteArray &path, Device &device);
};

bool TestSimLogger::open(const QByteArray &path, Device &device)
{
    device.fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (device.fd < 0 || ::tcgetattr(device.fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    ::tcsetattr(device.fd, TCSANOW, &t);
    device.notifier = std::make_unique<QSocketNotifier>(device.fd, QSocketNotifier::Read);
    connect(device.notifier.get(), &QSocketNotifier::activated, [&device] {
        char buf[256];
        const ssize_t n = ::read(device.fd, buf, sizeof buf);
        if (n > 0) {
            device.reads.append(QByteArray(buf, n));
        } else if (n == 0 || errno != EAGAIN) {
            device.gone = true;
            device.notifier->setEnabled(false);
        }
    });
    return true;
}

void TestSimLogger::answersTrigger_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("defaults: end byte in a read of its own")
        << QStringList{} << QList<QByteArray>{"27.8,45.0", "\r"}
        << QByteArray("SENT 27.8,45.0\\x0d");
    QTest::newRow("samewrite: one read")
        << QStringList{"--mode", "samewrite", "--values", "1;2", "--end", "10"}
        << QList<QByteArray>{"1;2\n"} << QByteArray("SENT 1;2\\x0a");
}

void TestSimLogger::answersTrigger()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QByteArray, sent);

    QByteArray first;
    auto logger = startTool("nimbrel-simlogger", args, &first);
    QVERIFY(logger);
    QVERIFY2(first.startsWith("DEVICE /"), first);
    Device device;
    QVERIFY(open(first.mid(7), device));

    // A stray byte is reported but not answered; only the trigger is.
    QCOMPARE(::write(device.fd, "A!", 2), 2);
    QTRY_COMPARE(device.reads, reads);
    QTRY_VERIFY(logger->canReadLine());
    QCOMPARE(logger->readLine(), QByteArray("TRIGGER 65\n"));
    QTRY_VERIFY(logger->canReadLine());
    QCOMPARE(logger->readLine(), QByteArray("TRIGGER 33\n"));
    QTRY_VERIFY(logger->canReadLine());
    QCOMPARE(logger->readLine().trimmed(), sent);
    QVERIFY(stopTool(*logger));
}

// A stable link to the device, and the device going away after the last answer, the way an
// unplugged logger does; its end byte still arrives first.
void TestSimLogger::goesAwayAfterAnswers()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("logger");
    QByteArray first;
    auto logger = startTool("nimbrel-simlogger", {"--link", link, "--exit-after", "1"}, &first);
    QVERIFY(logger);
    QCOMPARE(QFileInfo(link).symLinkTarget().toUtf8(), first.mid(7));

    Device device;
    QVERIFY(open(link.toUtf8(), device));
    QCOMPARE(::write(device.fd, "!", 1), 1);
    QTRY_VERIFY(device.gone);
    QCOMPARE(device.reads.join(), QByteArray("27.8,45.0\r"));
    QVERIFY(stopTool(*logger));
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

// A stream held back until a reader has the port open: nothing before its trigger, then a
// packet every period.
void TestSimLogger::streamsFromTheTrigger()
{
    QByteArray first;
    auto logger = startTool("nimbrel-simlogger",
                            {"--mode", "stream", "--delay-ms", "50", "--gap-ms", "0",
                             "--stream-from-trigger"},
                            &first);
    QVERIFY(logger);
    Device device;
    QVERIFY(open(first.mid(7), device));
    QTest::qWait(300);
    QVERIFY(device.reads.isEmpty());
    QCOMPARE(::write(device.fd, "!", 1), 1);
    QTRY_VERIFY(device.reads.join().count("27.8,45.0\r") >= 2);
    QVERIFY(stopTool(*logger));
}

QTEST_GUILESS_MAIN(TestSimLogger)
#include "TestSimLogger.moc"
