// Secure connections against a TLS server on 127.0.0.1 with a self-signed certificate, for
// both clients (the plain-socket one hands secure connections to Qt's TLS socket).
#include "platform/QtTcpClient.h"
#include "platform/SocketTcpClient.h"
#include "tests/support/SilentAddress.h"
#include "tests/support/TestTls.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

using nimbrel::QtTcpClient;
using nimbrel::SocketTcpClient;
using nimbrel::TcpClient;
using nimbrel::SocketTcpClientInternals;
using nimbrel::test::FullListener;
using nimbrel::test::TestCertificate;
using nimbrel::test::TlsTestServer;

namespace
{

// The client of the current global row, trusting these CAs besides the system's.
std::unique_ptr<TcpClient> makeClient(const QList<QSslCertificate> &cas = {})
{
    // The certificates are added while the concrete type is still known, before the client is
    // returned as a TcpClient. With an empty list, a self-signed server has nothing that vouches
    // for it.
    QFETCH_GLOBAL(bool, plainSocket);
    if (plainSocket) {
        auto client = std::make_unique<SocketTcpClient>();
        client->addCaCertificates(cas);
        return client;
    }
    auto client = std::make_unique<QtTcpClient>();
    client->addCaCertificates(cas);
    return client;
}

} // namespace

// Each test starts its own TLS server, so received() and answeredCount() start afresh. A client is
// given the server's own certificate as a CA where it is meant to accept it.
class TestTcpClientTls : public QObject
{
    Q_OBJECT

    static QByteArray request()
    {
        // Content-Length is 9, the size of "test=test". Tests compare this whole text with what
        // the server received after decryption.
        return "POST /backend HTTP/1.0\r\nHost: localhost\r\nContent-Length: 9\r\n\r\ntest=test";
    }

private slots:
    void initTestCase_data()
    {
        QTest::addColumn<bool>("plainSocket");
        QTest::newRow("QTcpSocket") << false;
        QTest::newRow("plain socket") << true;
    }

    // A failure here stops the whole run. Without TLS support or a certificate, the tests below
    // would fail for reasons that have nothing to do with the clients.
    void initTestCase()
    {
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY2(TestCertificate::localhost().isValid(),
                 qPrintable(TestCertificate::localhost().error));
    }

    void selfSignedServerIsRefusedByDefault()
    {
        TlsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // No CA is passed, so the certificate can be checked only against the system's own and
        // must be refused.
        const auto owned = makeClient();
        TcpClient &client = *owned;
        QSignalSpy connected(&client, &TcpClient::connected);
        QSignalSpy failed(&client, &TcpClient::failed);
        QSignalSpy closed(&client, &TcpClient::closed);
        client.connectTo(QStringLiteral("127.0.0.1"), server.port(), true);
        QTRY_COMPARE(failed.count(), 1);
        const QString reason = failed.at(0).at(0).toString();
        // The prefix is the client's and is compared exactly. What follows is searched for one
        // word below, so the rest of its wording may differ.
        QVERIFY2(reason.startsWith(
                     QStringLiteral("TLS handshake with 127.0.0.1:%1 failed: ").arg(server.port())),
                 qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("self-signed")), qPrintable(reason));
        qInfo() << reason;
        QTest::qWait(20);
        // On a secure connection, connected() must wait for a verified handshake. Callers send
        // their request from that signal, so an early one would send it to an unverified server.
        QCOMPARE(connected.count(), 0);
        QCOMPARE(closed.count(), 0);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(server.answeredCount(), 0);
    }

    void trustedTestCaIsAccepted_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("by address") << "127.0.0.1";
        QTest::newRow("by name") << "localhost";
    }

    void trustedTestCaIsAccepted()
    {
        QFETCH(QString, host);
        TlsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // A self-signed certificate is its own issuer, so adding it as a CA is enough for the
        // chain to verify. The host is still checked, and both rows must match the certificate.
        const auto owned = makeClient({TestCertificate::localhost().certificate});
        TcpClient &client = *owned;
        QSignalSpy failed(&client, &TcpClient::failed);
        QSignalSpy closed(&client, &TcpClient::closed);
        QByteArray reply;
        // Sends from inside the signal, as soon as the connection is ready. The server then
        // replies and closes, so one closed() marks the whole exchange as finished.
        connect(&client, &TcpClient::connected, this, [&] { client.sendData(request()); });
        connect(&client, &TcpClient::dataArrival, this, [&] { reply += client.getData(); });
        client.connectTo(host, server.port(), true);
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(server.received(), request());
        QCOMPARE(reply, server.reply());
    }

    // A name whose first address does not answer, and whose second does: the second is tried,
    // verified against the name, while the post can still be answered. The first drops the
    // connection's handshake, or takes the connection and stalls in TLS's (as on a route that
    // passes small packets but not a certificate's).
    void silentAddressGivesWayToTheNext_data()
    {
        QTest::addColumn<bool>("takesConnection");
        QTest::newRow("connection dropped") << false;
        QTest::newRow("TLS unanswered") << true;
    }

    void silentAddressGivesWayToTheNext()
    {
        QFETCH_GLOBAL(bool, plainSocket);
        QFETCH(bool, takesConnection);
        if (!plainSocket)
            QSKIP("Qt's socket gives each address the whole attempt's time");
        // The port is taken on 127.0.0.1 first: only these tests use 127.0.0.2.
        TlsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const quint16 port = server.port();
        std::optional<FullListener> dropping;
        QTcpServer mute; // its connections are never read
        if (takesConnection)
            QVERIFY(mute.listen(QHostAddress(QStringLiteral("127.0.0.2")), port));
        else
            QVERIFY(dropping.emplace(INADDR_LOOPBACK + 1, port).ready());
        SocketTcpClient client;
        client.addCaCertificates({TestCertificate::localhost().certificate});
        QSignalSpy failed(&client, &TcpClient::failed);
        QSignalSpy closed(&client, &TcpClient::closed);
        QByteArray reply;
        connect(&client, &TcpClient::connected, this, [&] { client.sendData(request()); });
        connect(&client, &TcpClient::dataArrival, this, [&] { reply += client.getData(); });
        SocketTcpClientInternals::connectPastSilentAddress(client, port, true);
        // The time given up on the first address and the complete exchange with the second must
        // fit into these five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
        // The address that was given up must not surface as a failure once another one works.
        QCOMPARE(failed.count(), 0);
        QCOMPARE(server.received(), request());
        QCOMPARE(reply, server.reply());
    }

    // A connection handed over open is verified against the name it was made for, not the
    // address it reached.
    void handedOverConnectionIsVerifiedAgainstItsName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the certificate's") << "localhost" << true;
        // The connection reaches the same server with the same trusted certificate in both rows,
        // so the name alone decides the outcome.
        QTest::newRow("another") << "backend.test" << false;
    }

    void handedOverConnectionIsVerifiedAgainstItsName()
    {
        QFETCH_GLOBAL(bool, plainSocket);
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        if (plainSocket)
            QSKIP("the hand-over is Qt's socket's");
        TlsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        // This blocking call returns although the server shares the thread: the kernel completes a
        // connection to a listening socket before the program accepts it.
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QtTcpClient client;
        client.addCaCertificates({TestCertificate::localhost().certificate});
        QSignalSpy failed(&client, &TcpClient::failed);
        QSignalSpy closed(&client, &TcpClient::closed);
        connect(&client, &TcpClient::connected, this, [&] { client.sendData(request()); });
        // The descriptor is already connected, so the name is not looked up. It serves for the
        // check of the certificate and for the text of the reason.
        client.encryptConnection(fd, name, server.port());
        if (accepted) {
            QTRY_COMPARE(closed.count(), 1);
            QCOMPARE(server.received(), request());
            return;
        }
        QTRY_COMPARE(failed.count(), 1);
        const QString reason = failed.at(0).at(0).toString();
        QVERIFY2(reason.startsWith(
                     QStringLiteral("TLS handshake with %1:%2 failed: ").arg(name).arg(server.port())),
                 qPrintable(reason));
        // Shows that the name was the cause. A missing CA would also give a handshake failure with
        // the same prefix.
        QVERIFY2(reason.contains(QStringLiteral("host name")), qPrintable(reason));
        QCOMPARE(server.answeredCount(), 0);
    }

    void secureAndPlainTakeTurnsOnOneClient()
    {
        // A Backend Location changed from https to http and back, on the one client.
        TlsTestServer secureServer;
        QVERIFY2(secureServer.start(), qPrintable(secureServer.errorString()));
        QTcpServer plainServer;
        QVERIFY(plainServer.listen(QHostAddress::LocalHost, 0));
        connect(&plainServer, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *peer = plainServer.nextPendingConnection()) {
                // The peer is also the context object, so the handler goes away together with the
                // socket it uses.
                connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                    peer->readAll();
                    peer->write("HTTP/1.0 200 OK\r\n\r\nplain");
                    peer->disconnectFromHost();
                });
            }
        });
        const auto owned = makeClient({TestCertificate::localhost().certificate});
        TcpClient &client = *owned;
        QSignalSpy failed(&client, &TcpClient::failed);
        QSignalSpy closed(&client, &TcpClient::closed);
        QByteArray reply;
        connect(&client, &TcpClient::connected, this, [&] { client.sendData(request()); });
        connect(&client, &TcpClient::dataArrival, this, [&] { reply += client.getData(); });
        // closed() is counted across the whole test: round 1 expects 1 and then 2, round 2 expects
        // 3 and then 4. The second round makes the change from plain back to secure on a client
        // that has already done both.
        for (int round = 1; round <= 2; ++round) {
            // The handler appends to one buffer for all connections, so it must be emptied before
            // each or the comparison would include the previous reply.
            reply.clear();
            client.connectTo(QStringLiteral("127.0.0.1"), secureServer.port(), true);
            QTRY_COMPARE(closed.count(), 2 * round - 1);
            QCOMPARE(reply, secureServer.reply());
            reply.clear();
            client.connectTo(QStringLiteral("127.0.0.1"), plainServer.serverPort(), false);
            QTRY_COMPARE(closed.count(), 2 * round);
            QCOMPARE(reply, QByteArray("HTTP/1.0 200 OK\r\n\r\nplain"));
        }
        QCOMPARE(failed.count(), 0);
    }

    void plainClientToTlsServerSeesNoReply()
    {
        // The same server spoken to without TLS: the handshake never happens, no reply.
        TlsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const auto owned = makeClient();
        TcpClient &client = *owned;
        QSignalSpy connected(&client, &TcpClient::connected);
        client.connectTo(QStringLiteral("127.0.0.1"), server.port(), false);
        // Without TLS, connected() means just that the TCP connection is open, so it comes
        // although this server expects a handshake.
        QTRY_COMPARE(connected.count(), 1);
        client.sendData(request());
        // The server reads the plain "POST" text where a TLS greeting should be and gives up the
        // handshake, so no request ever counts as answered.
        QTRY_COMPARE(server.handshakeFailures(), 1);
        QCOMPARE(server.answeredCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTcpClientTls)
#include "TestTcpClientTls.moc"
