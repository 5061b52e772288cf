// A device that misbehaves, end to end on the platform's serial port: the simulated logger
// (or the test itself, on a pseudo-terminal of its own) floods, babbles, keeps silent or
// goes away. The gateway's memory stays bounded, it says what happened once, keeps running
// and takes the next good packet.

#include "tests/faults/FaultSupport.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/PtyPair.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <thread>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

constexpr qsizetype kFlood = 10 * 1024 * 1024;
const QString kTooLong = QStringLiteral("Data packet too long, dropped");
const QString kNotResponding = QStringLiteral("Device not responding");

// The test plays the device on a pseudo-terminal; the bytes go out from a thread of their
// own, so that the gateway reads them on the event thread while the line is full.
class PtyDevice
{
public:
    ~PtyDevice() { join(); }
    bool isOpen() const { return m_pty.isOpen(); }
    QString path() const { return m_pty.slavePath(); }
    QByteArray trigger() { return m_pty.readBytes(1); }
    void send(QByteArray bytes)
    {
        join();
        m_writer =
            std::thread([this, bytes = std::move(bytes)] { m_written = m_pty.write(bytes); });
    }
    bool join()
    {
        if (m_writer.joinable())
            m_writer.join();
        return m_written;
    }

private:
    PtyPair m_pty;
    std::thread m_writer;
    bool m_written = true;
};

} // namespace

class TestDeviceFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void floodWithoutEnd();
    void randomBytes();
    void garbage_data();
    void garbage();
    void silent();
    void goneAndBack();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // A backend that takes every post, so that what counts is the device's doing.
    std::unique_ptr<HttpTestServer> m_backend;
    QString m_link;
};

void TestDeviceFaults::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_link = m_dir->filePath(QStringLiteral("logger"));
    m_backend = std::make_unique<HttpTestServer>();
    QVERIFY(m_backend->start());
}

// Ten megabytes without an end-of-data byte: the partial packet is dropped once at the
// bound, the rest up to the end byte is let go, and the next packet counts.
void TestDeviceFaults::floodWithoutEnd()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, device.path());
    // The flood's end byte may come later than 30 s on a busy machine: the countdown
    // outlasts the wait below, so that it is never what ends the packet.
    g.settings.setSetting(Setting::TimeOut, QStringLiteral("300"));
    g.backendAt(m_backend->port());
    g.cycle().start();
    QVERIFY2(g.cycle().running(), qPrintable(g.view.status()));
    QCOMPARE(device.trigger(), QByteArray("!"));

    const QByteArray unit = "27.8,45.0,";
    device.send(unit.repeated(kFlood / unit.size() + 1).left(kFlood) + "\r27.8,45.0\r");
    // About a second here, a minute or more under the sanitizers on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(QStringLiteral("Total saved: 1")), 240000);
    QVERIFY(device.join());

    QCOMPARE(g.view.statusCount(kTooLong), 1);
    QCOMPARE(g.view.statuses.first(), kTooLong);
    QVERIFY(!g.view.statuses.contains(QStringLiteral("Data packet does not match variables "
                                                     "defined.")));
    QVERIFY(g.maxDataBuffer <= Framer::kDataBufferLimit);
    QVERIFY(g.state().dataBuffer.isEmpty());
    QVERIFY(g.view.longestMessage < 1024);
    QVERIFY(g.cycle().running());
}

// Random bytes with end bytes among them: packets that do not fit, some that do, none too
// long; afterwards a good packet is taken as usual.
void TestDeviceFaults::randomBytes()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, device.path());
    g.backendAt(m_backend->port());
    g.cycle().start();
    QVERIFY(g.cycle().running());
    QCOMPARE(device.trigger(), QByteArray("!"));

    QRandomGenerator random(20261222);
    QByteArray noise(1024 * 1024, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    device.send(noise + "\r27.8,45.0\r");
    QTRY_VERIFY_WITH_TIMEOUT(g.view.messages.contains(QStringLiteral("27.8,45.0")), 120000);
    QVERIFY(device.join());
    // Every packet taken from the device is posted or, replaced while it waited its turn,
    // counted as not posted.
    QTRY_VERIFY_WITH_TIMEOUT(g.gateway().deliveryIdle(), kFaultWaitMs);
    const qint64 counted = g.gateway().statistics().savedSinceStart;
    const qint64 notPosted = g.gateway().statistics().notPostedSinceStart;
    QCOMPARE(counted + notPosted, qint64(g.view.readings.size()));
    QCOMPARE(g.view.status(),
             notPosted == 0
                 ? QStringLiteral("Total saved: %1").arg(counted)
                 : QStringLiteral("Total saved: %1, not posted: %2").arg(counted).arg(notPosted));
    QVERIFY(counted >= 1);
    for (const QString &status : std::as_const(g.view.statuses)) {
        QVERIFY2(status == QLatin1String("Data packet does not match variables defined.") ||
                     status.startsWith(QLatin1String("Total saved: ")) ||
                     status.startsWith(QLatin1String("Backend not reached: ")),
                 qPrintable(status));
    }
    QVERIFY(g.maxDataBuffer <= Framer::kDataBufferLimit);
    QVERIFY(g.cycle().running());
}

void TestDeviceFaults::garbage_data()
{
    QTest::addColumn<int>("bytes");
    // Long enough for all the bytes to come in first, on a slow machine too.
    QTest::addColumn<QString>("timeOut");
    QTest::addColumn<QStringList>("statuses"); // after each packet request

    QTest::newRow("short") << 4096 << "0.3" << QStringList{kNotResponding};
    QTest::newRow("past the bound") << 100000 << "3" << QStringList{kTooLong, kNotResponding};
}

// The simulated logger answers every trigger with random bytes and never an end byte.
void TestDeviceFaults::garbage()
{
    QFETCH(int, bytes);
    QFETCH(QString, timeOut);
    QFETCH(QStringList, statuses);
    Tool logger(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(m_link, QStringLiteral("garbage"),
                                {QStringLiteral("--bytes"), QString::number(bytes)}));
    QVERIFY(logger.waitForLine("DEVICE "));
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, m_link);
    g.settings.setSetting(Setting::TimeOut, timeOut);
    g.backendAt(m_backend->port());
    g.cycle().start();
    QVERIFY(g.cycle().running());
    QVERIFY(logger.waitForLine("SENT "));
    QTRY_COMPARE_WITH_TIMEOUT(g.view.statuses, statuses, kFaultWaitMs);

    // The cycle goes on: the next request meets the same answer, and the same words.
    QVERIFY(g.minute().fire());
    QTRY_COMPARE_WITH_TIMEOUT(g.view.statuses, statuses + statuses, kFaultWaitMs);
    QVERIFY(g.view.logged(QStringLiteral("Time out, device not responding")));
    QVERIFY(g.maxDataBuffer <= std::min<qsizetype>(bytes, Framer::kDataBufferLimit));
    QVERIFY(g.state().dataBuffer.isEmpty());
    QVERIFY(g.cycle().running());
}

void TestDeviceFaults::silent()
{
    Tool logger(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(m_link, QStringLiteral("silent")));
    QVERIFY(logger.waitForLine("DEVICE "));
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, m_link);
    g.settings.setSetting(Setting::TimeOut, QStringLiteral("0.3"));
    g.backendAt(m_backend->port());
    g.cycle().start();
    for (int request = 1; request <= 2; ++request) {
        if (request > 1)
            QVERIFY(g.minute().fire());
        QTRY_COMPARE_WITH_TIMEOUT(logger.countLines("TRIGGER 33"), request, kFaultWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(g.view.statusCount(kNotResponding), request, kFaultWaitMs);
        QCOMPARE(g.view.messages.last(), QStringLiteral("Time out, device not responding"));
        QVERIFY(g.cycle().running());
        QVERIFY(!g.timeOut().enabled());
    }
    QCOMPARE(g.view.statuses.size(), 2);
}

// The logger answers once and leaves (its end of the line closes, the link goes); the
// gateway says so, keeps trying at each request, and carries on with a new logger.
void TestDeviceFaults::goneAndBack()
{
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, m_link);
    g.backendAt(m_backend->port());
    Tool first(QStringLiteral("nimbrel-simlogger"),
               loggerArguments(m_link, QStringLiteral("answer"),
                               {QStringLiteral("--exit-after"), QStringLiteral("1")}));
    QVERIFY(first.waitForLine("DEVICE "));
    g.cycle().start();
    QVERIFY(g.cycle().running());
    QVERIFY(first.waitForExit());
    const QString lost = QStringLiteral("Serial device lost: ") + m_link;
    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(lost), kFaultWaitMs);
    // The reading read before the loss still goes out; its reply may come after the loss,
    // and then the loss stays in view beside the counts.
    const QString saved = QStringLiteral("Total saved: 1");
    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(saved) ||
                                 g.view.statuses.contains(lost + QStringLiteral("; ") + saved),
                             kFaultWaitMs);
    QCOMPARE(g.view.statusCount(lost), 1);
    QVERIFY2(g.view.status().startsWith(lost), qPrintable(g.view.status()));
    QVERIFY(g.cycle().running());
    QVERIFY(!g.port().portOpen());

    QVERIFY(g.minute().fire());
    QCOMPARE(g.view.status(), QStringLiteral("Serial device still lost: ") + m_link);
    QVERIFY(g.cycle().running());

    Tool second(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(m_link, QStringLiteral("answer")));
    QVERIFY(second.waitForLine("DEVICE "));
    QVERIFY(g.minute().fire());
    QVERIFY(g.view.statuses.contains(QStringLiteral("Serial device reopened: ") + m_link));
    QVERIFY(second.waitForLine("TRIGGER 33"));
    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(QStringLiteral("Total saved: 2")),
                             kFaultWaitMs);
    QVERIFY(g.port().portOpen());
    QVERIFY(g.cycle().running());
}

QTEST_GUILESS_MAIN(TestDeviceFaults)
#include "TestDeviceFaults.moc"
