// The core on real parts: the simulated logger on a pseudo-terminal, a backend on
// 127.0.0.1, the platform's serial port, socket and response timer. Only the minute tick is
// given by hand, so that nothing waits a minute.

#include "tests/support/HttpTestServer.h"
#include "tests/support/PtyPair.h"
#include "tests/support/RealGateway.h"
#include "tests/support/TestTls.h"
#include "uplink/FormPost.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// The longest that a polled check may take before it fails. The QTRY macros return as soon as the
// condition holds, so a passing run does not wait this long.
constexpr int kWaitMs = 10000;

// The shared fixture with this file's feed password and a short response time-out.
struct EndToEnd : RealGateway {
    // The "&" in the password separates fields in a form, so it tests the escaping: unescaped, it
    // would cut the password short. The time-out is text in seconds, as an operator would enter
    // it.
    EndToEnd()
    {
        settings.setSetting(Setting::FeedPassword, QStringLiteral("pw&1"));
        settings.setSetting(Setting::TimeOut, QStringLiteral("5"));
    }
    // Hides the base method of the same name and takes the scheme first; the base takes the port
    // first.
    void backendAt(const QString &scheme, quint16 port) { RealGateway::backendAt(port, scheme); }
};

// The body expected for the packet 27.8,45.0. It is form-encoded: a space is sent as "+", "/" as
// %2F and the "&" of the password as %26, while the "&" between fields stays as it is.
const QByteArray kDataBody = "user=lab+user&feed=site%2Ft1&feedpassword=pw%261&temp=27.8&rh=45.0";

} // namespace

// Each slot builds its own gateway and whatever stands for the device and the server, so no run
// depends on another. Helpers are declared before the gateway where they must outlive it, since
// locals are destroyed in reverse order; other tests end a device on purpose.
class TestCoreEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void packetReachesTheBackend();
    void testCommandWhileStopped();
    void silentDevice();
    void refusedBackend();
    void unauthorizedReply();
    void deviceClosedAndBack();
    void httpsPost();
    void httpsUntrustedServer();
    void staleBytesAndTwoPacketsInOneWrite();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // The path given both to the simulated logger and to the gateway as its port. init only
    // composes the name; nothing exists there until a logger is started.
    QString m_link;
};

// Qt Test runs init before every test function. Assigning a new directory removes the previous
// one, so a device path left by an earlier test cannot be opened by mistake.
void TestCoreEndToEnd::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_link = m_dir->filePath(QStringLiteral("logger"));
}

void TestCoreEndToEnd::packetReachesTheBackend()
{
    Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    // The logger runs as a separate process, so the test waits until it has announced its device;
    // starting the gateway earlier could find no port to open.
    QVERIFY(logger.waitForLine("DEVICE "));
    HttpTestServer server;
    server.setReply("HTTP/1.0 200 OK\r\n\r\nsaved");
    QVERIFY(server.start());
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, m_link);
    gateway.backendAt(QStringLiteral("http"), server.port());

    gateway.cycle().start();
    QVERIFY2(gateway.cycle().running(), qPrintable(gateway.view.status()));
    QVERIFY(logger.waitForLine("TRIGGER 33"));
    QTRY_COMPARE_WITH_TIMEOUT(server.answeredCount(), 1, kWaitMs);
    QCOMPARE(server.requests(), QList<QByteArray>{expectedPost(kDataBody)});
    // value() gives an empty string for an index out of range, so polling is fine even while there
    // are no messages yet; last() must not be called on an empty list.
    QTRY_COMPARE_WITH_TIMEOUT(gateway.view.messages.value(gateway.view.messages.size() - 1),
                              QStringLiteral("Disconnected from Server "), kWaitMs);

    // The server gets the real password, as checked above, but the copy shown to the operator has
    // the mask in its place.
    const QString copy = QString::fromLatin1(expectedPost(kDataBody))
                             .replace(QStringLiteral("pw%261"), QLatin1String(kPasswordMask));
    // The log has its newest entry first, so this reads from the bottom up: started, packet
    // requested, packet received, request sent, reply received, disconnected.
    QCOMPARE(gateway.view.log(), QStringLiteral("Disconnected from Server \r\n"
                                                "HTTP/1.0 200 OK\r\n\r\nsaved\r\n") +
                                     copy +
                                     QStringLiteral("\r\n27.8,45.0\r\nRequesting packet\r\n"
                                                    "Started\r\n"));
    // The whole list is compared, so an extra status on the way, such as a warning, fails the test
    // as well.
    QCOMPARE(gateway.view.statuses, QStringList{"Total saved: 1"});

    gateway.gateway().stop();
    QVERIFY(!gateway.port().portOpen());
}

void TestCoreEndToEnd::testCommandWhileStopped()
{
    HttpTestServer server;
    QVERIFY(server.start());
    EndToEnd gateway;
    gateway.backendAt(QStringLiteral("http"), server.port());
    // The cycle is not started and no serial port is set: a test post depends on neither.
    gateway.gateway().test();
    QTRY_COMPARE_WITH_TIMEOUT(server.answeredCount(), 1, kWaitMs);
    QCOMPARE(server.requests(), QList<QByteArray>{expectedPost("test=test")});
    // The server may have answered before the gateway has seen the connection close, so this end
    // of the exchange is waited for before the statuses are compared.
    QTRY_VERIFY_WITH_TIMEOUT(
        gateway.view.log().startsWith(QStringLiteral("Disconnected from Server \r\n")), kWaitMs);
    // Test says how it went, and is never counted.
    QCOMPARE(gateway.view.statuses, QStringList{"Test post accepted: 200 OK"});
    QCOMPARE(gateway.gateway().statistics().savedSinceStart, 0);
}

void TestCoreEndToEnd::silentDevice()
{
    // In this mode the logger still reports the trigger that it received but sends no packet, so
    // the response time-out has to end the wait.
    Tool logger(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(m_link, QStringLiteral("silent")));
    QVERIFY(logger.waitForLine("DEVICE "));
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, m_link);
    // Replaces the 5 s of the fixture with 300 ms, written with a decimal comma.
    gateway.settings.setSetting(Setting::TimeOut, QStringLiteral("0,3"));
    gateway.backendAt(QStringLiteral("http"), 9);
    gateway.cycle().start();
    QVERIFY(logger.waitForLine("TRIGGER 33"));
    QTRY_COMPARE_WITH_TIMEOUT(gateway.view.status(), QStringLiteral("Device not responding"),
                              kWaitMs);
    QCOMPARE(gateway.view.messages.last(), QStringLiteral("Time out, device not responding"));
    // One missed answer does not end the run: the cycle goes on to its next request, while the
    // response timer is off until then.
    QVERIFY(gateway.cycle().running());
    QVERIFY(!gateway.timeOut().enabled());
}

void TestCoreEndToEnd::refusedBackend()
{
    // A port that was free a moment ago: nothing listens there now.
    quint16 closedPort = 0;
    {
        // Port 0 lets the system choose a free port. The probe closes at the end of this block,
        // before the gateway connects, so that the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    QVERIFY(logger.waitForLine("DEVICE "));
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, m_link);
    gateway.backendAt(QStringLiteral("http"), closedPort);
    gateway.cycle().start();
    QTRY_VERIFY_WITH_TIMEOUT(
        gateway.view.status().startsWith(QStringLiteral("Backend not reached: ")), kWaitMs);
    QVERIFY2(gateway.view.status().contains(QStringLiteral("refused")),
             qPrintable(gateway.view.status()));
    // Not counted: it goes out again in 5 s.
    QVERIFY2(gateway.view.status().endsWith(QStringLiteral("; retry in 5 s")),
             qPrintable(gateway.view.status()));
    QCOMPARE(gateway.gateway().statistics().savedSinceStart, 0);
    // The packet is held for another try and not given up: the retry timer runs, and its 5000 ms
    // are the 5 s named in the status.
    QVERIFY(gateway.retry().enabled());
    QCOMPARE(gateway.retry().interval(), 5000);
    QVERIFY(gateway.view.messages.last().startsWith(
        QStringLiteral("Post to 127.0.0.1:%1 failed: ").arg(closedPort)));
}

void TestCoreEndToEnd::unauthorizedReply()
{
    Tool backend(QStringLiteral("nimbrel-backend"),
                 {QStringLiteral("--status"), QStringLiteral("401 Unauthorized"),
                  QStringLiteral("--body"), QStringLiteral("bad feed password")});
    // The backend chooses its port and prints it. The wait returns the rest of that line, which is
    // the port number, or nothing if the line never came.
    const auto port = backend.waitForLine("LISTENING ");
    QVERIFY2(port, backend.output().constData());
    Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    QVERIFY(logger.waitForLine("DEVICE "));
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, m_link);
    gateway.backendAt(QStringLiteral("http"), quint16(port->toUInt()));
    gateway.cycle().start();
    // Refused: not sent again, and counted as not posted once the exchange is over; the
    // reason stays in view beside the counts.
    QTRY_COMPARE_WITH_TIMEOUT(
        gateway.view.status(),
        QStringLiteral("Post not accepted: 401 Unauthorized; Total saved: 0, not posted: 1"),
        kWaitMs);
    QCOMPARE(gateway.gateway().statistics().notPostedSinceStart, 1);
    QVERIFY(gateway.view.log().contains(QStringLiteral("Disconnected from Server \r\n")));
    // The newest entry comes first, so the line on the lost reading was added after the
    // disconnection and after the reply with its body.
    QVERIFY(gateway.view.log().startsWith(QStringLiteral("Reading of ")));
    QVERIFY(gateway.view.log().contains(QStringLiteral("bad feed password")));
    // The backend is another process, and its output may arrive in pieces. Waiting for its end
    // mark makes sure that the whole request is there before the body is looked for.
    QVERIFY(backend.waitForLine("--- end ---"));
    QVERIFY(backend.output().contains(kDataBody));
    QCOMPARE(gateway.gateway().statistics().savedSinceStart, 0);
    // A reply that refuses the post is final, unlike a connection that fails: with no retry
    // pending, the same reading is not posted again.
    QVERIFY(!gateway.retry().enabled());
}

// The logger goes away mid-run and a new one takes the same device path: the gateway says
// so, keeps running and carries on at the next packet request.
void TestCoreEndToEnd::deviceClosedAndBack()
{
    HttpTestServer server;
    QVERIFY(server.start());
    // The gateway is declared outside the block of the first logger, so it stays alive with its
    // port open when that device disappears.
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, m_link);
    gateway.backendAt(QStringLiteral("http"), server.port());
    {
        Tool first(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
        QVERIFY(first.waitForLine("DEVICE "));
        gateway.cycle().start();
        // The first packet must be saved before the logger ends; otherwise an exchange still under
        // way would blur the counts and statuses that follow.
        QTRY_COMPARE_WITH_TIMEOUT(gateway.view.status(), QStringLiteral("Total saved: 1"), kWaitMs);
        first.end();
    }
    const QString device = gateway.port().devicePath();
    QTRY_COMPARE_WITH_TIMEOUT(gateway.view.status(),
                              QStringLiteral("Serial device lost: ") + device, kWaitMs);
    // Losing the device closes the port but leaves the cycle running, and that is what allows a
    // later tick to open it again.
    QVERIFY(gateway.cycle().running());
    QVERIFY(!gateway.port().portOpen());

    // Still gone at the next request: skipped and said, the cycle goes on.
    QVERIFY(gateway.minute().fire());
    QCOMPARE(gateway.view.status(), QStringLiteral("Serial device still lost: ") + device);

    // The new logger must have announced its device before the next tick, because the port is
    // reopened only on a tick and not when the path comes back.
    Tool second(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    QVERIFY(second.waitForLine("DEVICE "));
    QVERIFY(gateway.minute().fire());
    QVERIFY(gateway.port().portOpen());
    QVERIFY(second.waitForLine("TRIGGER 33"));
    QTRY_COMPARE_WITH_TIMEOUT(gateway.view.status(), QStringLiteral("Total saved: 2"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(server.answeredCount(), 2, kWaitMs);
    // The later "Total saved: 2" has replaced this status, so it is looked for in the whole list
    // and not as the current one.
    QVERIFY(gateway.view.statuses.contains(QStringLiteral("Serial device reopened: ") + device));
}

void TestCoreEndToEnd::httpsPost()
{
    TlsTestServer server;
    server.setReply("HTTP/1.0 200 OK\r\n\r\nsecure");
    QVERIFY2(server.start(), qPrintable(server.certificateError() + server.errorString()));
    Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    QVERIFY(logger.waitForLine("DEVICE "));
    EndToEnd gateway;
    // The server's certificate is known only to the tests, so it has to be added as trusted before
    // the cycle opens a connection. Without this the post would end as in the next test.
    gateway.socket().addCaCertificates({TestCertificate::localhost().certificate});
    gateway.settings.setSetting(Setting::ComPort, m_link);
    // The scheme is given in capitals here and in small letters in the next test; both must lead
    // to a TLS connection.
    gateway.backendAt(QStringLiteral("HTTPS"), server.port());
    gateway.cycle().start();
    QTRY_COMPARE_WITH_TIMEOUT(server.answeredCount(), 1, kWaitMs);
    QCOMPARE(server.requests(), QList<QByteArray>{expectedPost(kDataBody)});
    QTRY_VERIFY_WITH_TIMEOUT(
        gateway.view.log().startsWith(QStringLiteral("Disconnected from Server \r\n"
                                                     "HTTP/1.0 200 OK\r\n\r\nsecure\r\n")),
        kWaitMs);
    QCOMPARE(gateway.view.statuses, QStringList{"Total saved: 1"});
}

// A server the gateway cannot verify gets nothing, and the operator is told.
void TestCoreEndToEnd::httpsUntrustedServer()
{
    TlsTestServer server;
    QVERIFY2(server.start(), qPrintable(server.certificateError() + server.errorString()));
    Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(m_link));
    QVERIFY(logger.waitForLine("DEVICE "));
    EndToEnd gateway;
    // The setup matches the test above except that the certificate is not added, so the handshake
    // cannot succeed.
    gateway.settings.setSetting(Setting::ComPort, m_link);
    gateway.backendAt(QStringLiteral("https"), server.port());
    gateway.cycle().start();
    QTRY_VERIFY_WITH_TIMEOUT(
        gateway.view.status().startsWith(QStringLiteral("Backend not reached: ")), kWaitMs);
    QVERIFY2(gateway.view.status().contains(QStringLiteral("TLS")),
             qPrintable(gateway.view.status()));
    // Verification must come before any data: neither the request nor the password in its encoded
    // form may have reached the server.
    QVERIFY(!server.received().contains("POST"));
    QVERIFY(!server.received().contains("pw%261"));
    QCOMPARE(server.answeredCount(), 0);
}

// What the device sent while the port was closed is no answer: Start discards it. Two
// packets in one write are both posted, in order, one after the other.
void TestCoreEndToEnd::staleBytesAndTwoPacketsInOneWrite()
{
    // The test plays the device itself here, as it needs control over exactly which bytes are
    // written and when.
    PtyPair pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    HttpTestServer server;
    QVERIFY(server.start());
    EndToEnd gateway;
    gateway.settings.setSetting(Setting::ComPort, pty.slavePath());
    gateway.backendAt(QStringLiteral("http"), server.port());
    // Written while the gateway's port is still closed. It looks like a full packet with its
    // closing CR, so it would be posted if Start did not discard it.
    QVERIFY(pty.write("9,9\r"));
    QTest::qWait(20);
    gateway.cycle().start();
    QVERIFY2(gateway.cycle().running(), qPrintable(gateway.view.status()));
    // "!" is the character with code 33, the trigger. The real packets are written only after it
    // has come, so they count as its answer and not as leftovers to discard.
    QCOMPARE(pty.readBytes(1), QByteArray("!"));
    QVERIFY(pty.write("1,2\r3,4\r"));
    QTRY_COMPARE_WITH_TIMEOUT(server.answeredCount(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(gateway.view.status(), QStringLiteral("Total saved: 2"), kWaitMs);
    const QList<QByteArray> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    // The first post carries 1 and 2. Had the old bytes survived, it would end in temp=9 and rh=9,
    // and the number of posts would be three.
    QVERIFY(requests[0].endsWith("&temp=1&rh=2"));
    QVERIFY(requests[1].endsWith("&temp=3&rh=4"));
    QCOMPARE(gateway.gateway().statistics().notPostedSinceStart, 0);
}

QTEST_GUILESS_MAIN(TestCoreEndToEnd)
#include "TestCoreEndToEnd.moc"
