// The gateway unit built from its platform parts, with no window anywhere: what it says
// arrives as typed events and log lines.

#include "gateway/Gateway.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RealGateway.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace nimbrel;
using namespace nimbrel::test;

// Two tests run a real gateway against a simulated logger and a local server; the others drive a
// fake one by hand, step by step. Spies are connected before start, since a signal sent earlier
// would be lost.
class TestGatewayUnit : public QObject
{
    Q_OBJECT
private slots:
    // Follows one reading from the logger through the gateway to the server, and checks the event
    // that each stage emits on the way.
    void packetAndPostAsEvents()
    {
        // Nothing of the widget library may be in this process.
        QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("logger"));
        Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(link));
        // The tool's first line is awaited because the gateway is about to open the link as its
        // port.
        QVERIFY(logger.waitForLine("DEVICE "));
        HttpTestServer server;
        QVERIFY(server.start());

        RealGateway g;
        g.settings.setSetting(Setting::ComPort, link);
        // The port is known once the server has started, so the address is set after that.
        g.backendAt(server.port());
        QSignalSpy started(&g.gateway(), &Gateway::started);
        QSignalSpy accepted(&g.gateway(), &Gateway::packetAccepted);
        QSignalSpy sent(&g.gateway(), &Gateway::postSent);
        QSignalSpy taken(&g.gateway(), &Gateway::postAccepted);
        QSignalSpy lines(&g.gateway(), &Gateway::debugMessage);

        g.gateway().start();
        // Checked with no wait in between: started is emitted inside start(), before the event
        // loop runs again.
        QCOMPARE(started.count(), 1);
        // This is the last event of the chain. Once it is in, the counts below can be checked
        // without waiting.
        QTRY_COMPARE_WITH_TIMEOUT(taken.count(), 1, kToolWaitMs);
        QCOMPARE(accepted.count(), 1);
        const auto reading = accepted.at(0).at(0).value<Reading>();
        QCOMPARE(reading.names, (QStringList{"temp", "rh"}));
        QCOMPARE(reading.values, (QStringList{"27.8", "45.0"}));
        // Allows a minute either way, so a slow machine passes but a time in the wrong zone does
        // not.
        QVERIFY(qAbs(reading.receivedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toBool(), false);
        QCOMPARE(taken.at(0).at(0).toInt(), 200);
        QCOMPARE(taken.at(0).at(1).toString(), QStringLiteral("OK"));
        // value(0) gives an empty entry if no request came, so the comparison fails instead of
        // reading past the end. The password stands here in clear, as it goes over the wire.
        QCOMPARE(server.requests().value(0),
                 expectedPost("user=lab+user&feed=site%2Ft1&feedpassword=pw&temp=27.8&rh=45.0"));

        // The log, with no Debug window: the masked request among its lines.
        QStringList said;
        for (const QList<QVariant> &line : lines)
            said << line.at(0).toString();
        QCOMPARE(said.value(0), QStringLiteral("Started"));
        QVERIFY(said.contains(QStringLiteral("27.8,45.0")));
        // Start and end must match in the same line, so the head and the masked body were logged
        // as one message.
        QVERIFY(std::any_of(said.begin(), said.end(), [](const QString &line) {
            return line.startsWith(QLatin1String("POST /backend HTTP/1.0\r\n")) &&
                   line.endsWith(QLatin1String("feedpassword=********&temp=27.8&rh=45.0"));
        }));
        g.gateway().stop();
    }

    // With no one listening to debugMessage (the service without --verbose), no diagnostic
    // line is built, the masked copy neither; the request is the same to the byte.
    void noDiagnosticsWithoutListener()
    {
        // Plays one whole post on a fresh gateway, with or without a listener, and returns the
        // bytes sent. Two runs with the same settings can then be compared.
        const auto post = [](bool listened, QStringList *heard) {
            FakeGateway g;
            g.settings.setSetting(Setting::BackendLocation,
                                  QStringLiteral("http://backend.test/in"));
            g.settings.setSetting(Setting::MemberSignIn, QStringLiteral("lab user"));
            g.settings.setSetting(Setting::FeedPath, QStringLiteral("site/t1"));
            g.settings.setSetting(Setting::FeedPassword, QStringLiteral("pw"));
            g.settings.setSetting(Setting::ComPort, QStringLiteral("3"));
            g.settings.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
            g.settings.setSetting(Setting::Interval, QStringLiteral("1"));
            g.settings.setSetting(Setting::TimeOut, QStringLiteral("2.5"));
            g.settings.setSetting(Setting::Trigger, QStringLiteral("33"));
            g.settings.setSetting(Setting::Delimiter, QStringLiteral(","));
            g.settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
            g.state.slotTable[0].varUsed = VarFlag::fromNumber(1);
            g.state.slotTable[0].varName = QStringLiteral("temp");
            // A QSignalSpy connects as it is constructed, so in the quiet run it must not exist at
            // all. Declared after the gateway, it is also destroyed before it.
            std::optional<QSignalSpy> lines;
            if (listened)
                lines.emplace(&g.gateway, &Gateway::debugMessage);
            // QVERIFY cannot be used here, because it returns without a value and this lambda
            // returns bytes. The marker matches no request, so a comparison below fails instead.
            if (GatewayInternals::diagnosticsHeard(g.gateway) != listened)
                return QByteArray("<heard: wrong>");
            g.gateway.start();
            // The carriage return is character 13, the EndOfData set above, and completes the
            // packet. The request goes out once the socket is accepted, so the steps must keep
            // this order.
            g.framer.processbyte("27.8\r");
            g.socket.serverAccepts();
            g.socket.serverSends("HTTP/1.0 200 OK\r\n\r\n");
            g.socket.serverCloses();
            for (int i = 0; lines && i < lines->count(); ++i)
                *heard << lines->at(i).at(0).toString();
            return g.socket.sent.value(0);
        };
        QStringList heard;
        const QByteArray quiet = post(false, &heard);
        QVERIFY(heard.isEmpty());
        const QByteArray listened = post(true, &heard);
        QVERIFY(quiet.endsWith("user=lab+user&feed=site%2Ft1&feedpassword=pw&temp=27.8"));
        QCOMPARE(quiet, listened);
        QVERIFY(heard.contains(QStringLiteral("27.8")));
        // The signs around "pw" limit the replacement to the password's value. The rest of the
        // copy, Content-Length included, must equal the request.
        QVERIFY(heard.contains(QString::fromLatin1(listened).replace("=pw&", "=********&")));
        QVERIFY(heard.contains(QStringLiteral("HTTP/1.0 200 OK\r\n\r\n")));
        QVERIFY(heard.contains(QStringLiteral("Disconnected from Server ")));
    }

    // A listener that goes before the gateway (a window closed first) leaves it listening:
    // asking Qt whether one is left, from inside the receiver's destructor, can deadlock.
    void listenerGoneFirst()
    {
        FakeGateway g;
        {
            // The inner block destroys the listener, and with it the connection, while the gateway
            // lives on.
            QObject listener;
            QObject::connect(&g.gateway, &Gateway::debugMessage, &listener,
                             [](const QString &) {});
        }
        QVERIFY(GatewayInternals::diagnosticsHeard(g.gateway));
    }
    // A secure post whose handshake never ends has sent nothing: Test does not wait for it,
    // and the reading goes again after Test's post.
    void testDuringAStalledHandshake()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("logger"));
        Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(link));
        QVERIFY(logger.waitForLine("DEVICE "));
        // Takes the connection and the client's greeting, and never answers it.
        QByteArray greeted;
        // Holds plain pointers used for counting. The sockets are children of the stall server and
        // are deleted with it.
        QList<QTcpSocket *> held;
        QTcpServer stall;
        // No port is given, so the system picks a free one, read back below with serverPort().
        QVERIFY(stall.listen(QHostAddress::LocalHost));
        connect(&stall, &QTcpServer::newConnection, &stall, [&] {
            while (QTcpSocket *c = stall.nextPendingConnection()) {
                held << c;
                connect(c, &QTcpSocket::readyRead, c, [&greeted, c] { greeted += c->readAll(); });
            }
        });
        HttpTestServer server;
        QVERIFY(server.start());

        RealGateway g;
        g.settings.setSetting(Setting::ComPort, link);
        g.backendAt(stall.serverPort(), QStringLiteral("https"));
        QSignalSpy taken(&g.gateway(), &Gateway::postAccepted);
        g.gateway().start();
        // Bytes from the client show that the TCP connection stands and the handshake has begun,
        // yet the uplink must not count as connected.
        QTRY_VERIFY_WITH_TIMEOUT(!greeted.isEmpty(), kToolWaitMs);
        QVERIFY(!g.uplink().connected());
        QCOMPARE(g.gateway().statistics().postsPending, 1);

        // Changes the address while the reading is still held up, so Test's post goes to the
        // server that answers.
        g.backendAt(server.port());
        g.gateway().test();
        QTRY_COMPARE_WITH_TIMEOUT(taken.count(), 1, kToolWaitMs);
        // The third argument is true for the post made by Test.
        QVERIFY(taken.at(0).at(2).toBool());
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().at(0).endsWith("test=test"));
        // The second connection arrives at the stalled server although the setting now names the
        // other one: the reading goes again to the address it was first meant for.
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 2, kToolWaitMs);
        // Covers both connections, so no part of the request left in plain text before the
        // handshake was done.
        QVERIFY(!greeted.contains("POST"));
        // The reading is still waiting and, as the next check shows, is not counted as lost.
        QCOMPARE(g.gateway().statistics().postsPending, 1);
        QCOMPARE(g.gateway().statistics().notPostedSinceStart, 0);
        g.gateway().stop();
    }
};

// Creates a plain QCoreApplication, which the check at the top of the first test relies on.
QTEST_GUILESS_MAIN(TestGatewayUnit)
#include "TestGatewayUnit.moc"
