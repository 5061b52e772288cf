// Both TCP clients against a real server on 127.0.0.1 in the test: every case runs for each.
#include "platform/QtTcpClient.h"
#include "platform/SocketTcpClient.h"
#include "tests/support/SilentAddress.h"

#include <QHostInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nimbrel::QtTcpClient;
using nimbrel::SocketTcpClient;
using nimbrel::TcpClient;
using nimbrel::SocketTcpClientInternals;
using nimbrel::test::FullListener;

namespace
{

// The client's signals, counted.
struct Spies {
    // A spy counts from its construction on, so Spies must be made before connectTo(): the plain
    // socket can emit connected() inside that call, and a spy made afterwards would miss it.
    explicit Spies(TcpClient *client)
        : connected(client, &TcpClient::connected), data(client, &TcpClient::dataArrival),
          closed(client, &TcpClient::closed), failed(client, &TcpClient::failed)
    {
    }
    QSignalSpy connected;
    QSignalSpy data;
    QSignalSpy closed;
    QSignalSpy failed;

    // Tests compare this sum, not one spy, to show that nothing else was emitted: a total of 1
    // beside one connected() rules out a stray closed(), failed() or dataArrival().
    int total() const
    {
        return int(connected.count() + data.count() + closed.count() + failed.count());
    }
    // Gives the text of the first failed() even when more followed, and an empty string when there
    // was none, so it can be put into a message without a check.
    QString reason() const { return failed.isEmpty() ? QString() : failed.at(0).at(0).toString(); }
};

// A port on address (127.0.0.1 unless given) that nothing listens on: taken, then given back.
quint16 closedPort(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
{
    // Listening on port 0 lets the system pick a free port. A return of 0 means that the address
    // could not be listened on.
    QTcpServer server;
    if (!server.listen(address, 0))
        return 0;
    const quint16 port = server.serverPort();
    // From here on the system may hand the port out again. eachTargetIsItsOwn, which needs a
    // refused port across several steps, holds a bound socket instead.
    server.close();
    return port;
}

// The client of the current global row.
std::unique_ptr<TcpClient> makeClient()
{
    // The column comes from initTestCase_data(), so this works only while a test function is
    // running with its global row set.
    QFETCH_GLOBAL(bool, plainSocket);
    if (plainSocket)
        return std::make_unique<SocketTcpClient>();
    return std::make_unique<QtTcpClient>();
}

// How many signals come from inside connectTo() to a listening loopback address: the plain
// socket says connected() at once, so that a post goes without a round of the event loop;
// Qt's socket never does.
int openedAtOnce(const QString &host)
{
    QFETCH_GLOBAL(bool, plainSocket);
    return plainSocket && !QHostAddress(host).isNull() ? 1 : 0;
}

} // namespace

// The test functions run once per global row, times their own data rows: connectsByAddressOrName
// has three, so it makes six runs. Clients are locals of the test function and are gone before
// cleanup() destroys the server.
class TestTcpClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTcpServer> m_server;

    // The server's side of the next connection.
    QTcpSocket *accepted()
    {
        // The event loop may already have taken the connection into the server's queue while a
        // QTRY macro was running. waitForNewConnection() waits for a further one, so without the
        // first check it would sit out its five seconds. The socket returned is a child of the
        // server and must not be deleted by the test.
        if (!m_server->hasPendingConnections() && !m_server->waitForNewConnection(5000))
            return nullptr;
        return m_server->nextPendingConnection();
    }

private slots:
    // These are global rows: QtTest repeats the test functions for both, and makeClient() and
    // openedAtOnce() read the value back.
    void initTestCase_data()
    {
        QTest::addColumn<bool>("plainSocket");
        QTest::newRow("QTcpSocket") << false;
        QTest::newRow("plain socket") << true;
    }

    // Runs before each data row too, so a connection left in the queue by one run cannot be picked
    // up by the next.
    void init()
    {
        m_server = std::make_unique<QTcpServer>();
        QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    }

    // Destroying the server also destroys the sockets that accepted() returned, as they are its
    // children. No test may keep such a pointer past its own end.
    void cleanup() { m_server.reset(); }

    void exchangeEndsWithServerClose()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        // No event loop has run since connectTo(), so what is counted here came from inside the
        // call: 1 for the plain socket, 0 for Qt's.
        QCOMPARE(spies.connected.count(), openedAtOnce(QStringLiteral("127.0.0.1")));
        QCOMPARE(spies.total(), spies.connected.count());
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);

        // The Content-Length of 9 is the size of "test=test".
        const QByteArray request = "POST /backend HTTP/1.0\r\nContent-Length: 9\r\n\r\ntest=test";
        client.sendData(request);
        QByteArray got;
        // The condition is evaluated again on each retry and appends whatever has arrived since.
        // That lets the request come in several parts without losing any.
        QTRY_VERIFY((got += peer->readAll()).size() >= request.size());
        QCOMPARE(got, request);

        // The reply in three pieces: one dataArrival for each, getData gives each whole.
        QStringList pieces;
        // getData() is called inside the signal, so nothing is left waiting and the next
        // dataArrival() brings just its own piece.
        connect(&client, &TcpClient::dataArrival, this,
                [&] { pieces.append(QString::fromLatin1(client.getData())); });
        for (const char *piece : {"HTTP/1.0 200 OK\r\n", "\r\n", "success"}) {
            // TCP is a byte stream and could join pieces written back to back. Waiting for the
            // list to grow by one before the next write keeps the three apart.
            const qsizetype before = pieces.size();
            peer->write(piece);
            peer->flush();
            QTRY_COMPARE(pieces.size(), before + 1);
        }
        QCOMPARE(pieces, (QStringList{"HTTP/1.0 200 OK\r\n", "\r\n", "success"}));

        peer->disconnectFromHost();
        QTRY_COMPARE(spies.closed.count(), 1);
        // QTRY_COMPARE stops at the first closed(). The extra wait gives a second closed() or a
        // late failed() time to appear before the counts are checked.
        QTest::qWait(20);
        QCOMPARE(spies.failed.count(), 0);
        QCOMPARE(spies.closed.count(), 1);
        QCOMPARE(spies.connected.count(), 1);
    }

    void connectsByAddressOrName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listenOn");
        QTest::newRow("IPv4 address") << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("IPv6 address") << "::1" << "::1";
        // Where localhost names ::1 first, the attempt there is refused and the next taken.
        QTest::newRow("name") << "localhost" << "127.0.0.1";
    }

    void connectsByAddressOrName()
    {
        QFETCH(QString, host);
        QFETCH(QString, listenOn);
        // A server of its own, because the listening address changes with the row, while m_server
        // listens on IPv4 loopback. accepted() can't be used here for the same reason.
        QTcpServer server;
        if (!server.listen(QHostAddress(listenOn), 0))
            QSKIP("no such loopback address here");
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(host, server.serverPort(), false);
        // For "localhost" this is 0 with both clients, so neither may report anything from inside
        // the call when it is given a name.
        QCOMPARE(spies.total(), openedAtOnce(host));
        QTRY_COMPARE(spies.connected.count(), 1);
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
        QTcpSocket *peer = server.nextPendingConnection();
        client.sendData("ping");
        QByteArray got;
        QTRY_COMPARE(got += peer->readAll(), QByteArray("ping"));
        peer->disconnectFromHost();
        QTRY_COMPARE(spies.closed.count(), 1);
        QCOMPARE(spies.failed.count(), 0);
    }

    void largeRequestAndReplyGoWhole()
    {
        // More than the kernel takes at once each way: the rest goes as the peer reads.
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        QByteArray reply;
        connect(&client, &TcpClient::dataArrival, this, [&] { reply += client.getData(); });
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        QByteArray request(8 * 1024 * 1024, 'r');
        // Puts a changing letter every 4093 bytes: 'a' at 0, then 'l' at 4093, since 4093 % 26 is
        // 11. As the step does not divide the usual power-of-two block sizes, a block lost,
        // repeated or misplaced would usually show in the comparison.
        for (qsizetype i = 0; i < request.size(); i += 4093)
            request[i] = char('a' + i % 26);
        client.sendData(request);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += peer->readAll()).size() >= request.size(), 20000);
        QVERIFY(got == request);
        // The "end" makes the last bytes differ from the filler, so the 1048579 bytes have a
        // recognisable tail.
        const QByteArray answer = QByteArray(1024 * 1024, 'y') + "end";
        peer->write(answer);
        // disconnectFromHost() first writes out what is still buffered and then closes, so the
        // whole answer precedes the end of the stream. abort() would drop the buffered rest.
        peer->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(spies.closed.count(), 1, 20000);
        QVERIFY(reply == answer);
        QCOMPARE(spies.failed.count(), 0);
    }

    void resetAfterReplyEndsAsClose()
    {
        // A server that resets once it has answered: the reply is kept and the end is a close.
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        QByteArray reply;
        connect(&client, &TcpClient::dataArrival, this, [&] { reply += client.getData(); });
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        client.sendData("request");
        // The request may already be in the peer's buffer, read there by the event loop, in which
        // case waitForReadyRead() would wait for more that never comes. The byte count is
        // therefore checked first.
        QTRY_VERIFY(peer->bytesAvailable() > 0 || peer->waitForReadyRead(100));
        peer->write("HTTP/1.0 200 OK\r\n\r\nsuccess");
        // Hands the reply to the kernel now. abort() below discards whatever is still in Qt's own
        // buffer.
        peer->flush();
        // Lingering switched on with a time of zero makes closing the socket send a reset instead
        // of the normal end of stream.
        const linger hard{1, 0};
        ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer->abort();
        // Waits for either ending, so a client that reports failed() is caught by the comparisons
        // below at once and not after a timeout.
        QTRY_COMPARE(spies.closed.count() + spies.failed.count(), 1);
        QCOMPARE(reply, QByteArray("HTTP/1.0 200 OK\r\n\r\nsuccess"));
        QCOMPARE(spies.closed.count(), 1);
    }

    void getDataTakesEverythingWaiting()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        // No handler takes data in this test, so the six bytes of "first " stay with the client
        // and must be counted again in the next signal.
        peer->write("first ");
        peer->flush();
        QTRY_COMPARE(spies.data.count(), 1);
        QCOMPARE(spies.data.at(0).at(0).toLongLong(), 6);
        peer->write("second");
        peer->flush();
        QTRY_COMPARE(spies.data.count(), 2);
        // The count is of everything waiting, as nothing was taken in between.
        QCOMPARE(spies.data.at(1).at(0).toLongLong(), 12);
        QCOMPARE(client.getData(), QByteArray("first second"));
        QCOMPARE(client.getData(), QByteArray());
    }

    void dataSentJustBeforeCloseIsKept()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        QByteArray got;
        // The reply is collected only inside dataArrival(). For the comparison after closed() to
        // hold, the client must announce the last bytes before it announces the end.
        connect(&client, &TcpClient::dataArrival, this, [&] { got += client.getData(); });
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        peer->write("HTTP/1.0 500 Internal Server Error\r\n\r\n");
        // Nothing waits between the write and the close, so the client may find the data and the
        // end of the stream together.
        peer->disconnectFromHost();
        QTRY_COMPARE(spies.closed.count(), 1);
        QCOMPARE(got, QByteArray("HTTP/1.0 500 Internal Server Error\r\n\r\n"));
        QCOMPARE(spies.failed.count(), 0);
    }

    void serverClosingWithoutReplyIsClosed()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        // The end of the stream comes without a single byte before it. That still counts as
        // closed(); failed() is kept for connections that could not be made or broke.
        peer->close();
        QTRY_COMPARE(spies.closed.count(), 1);
        QCOMPARE(spies.failed.count(), 0);
    }

    void closeIsSilent()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *peer = accepted();
        QVERIFY(peer);
        // Watches from the server's side, since the client says nothing: this is the proof that
        // close() really ended the connection.
        QSignalSpy peerGone(peer, &QTcpSocket::disconnected);
        // The event loop does not run between this write and close(), so the reply cannot have
        // been announced yet and has to be dropped silently.
        peer->write("late reply");
        client.close();
        QTRY_COMPARE(peerGone.count(), 1);
        QTest::qWait(20);
        // The 1 is the connected() from the start. A close() made by the client itself gives no
        // closed().
        QCOMPARE(spies.total(), 1);
        QCOMPARE(client.getData(), QByteArray());
        // Harmless on a closed client, and the client can connect again.
        client.close();
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 2);
    }

    // A connection that waits is waited for; closed while it waits, it is silent, also once
    // the listener would take it.
    void connectionThatWaits_data()
    {
        QTest::addColumn<bool>("closeWhileWaiting");
        QTest::newRow("waited for") << false;
        QTest::newRow("closed while waiting is silent") << true;
    }

    void connectionThatWaits()
    {
        QFETCH(bool, closeWhileWaiting);
        FullListener listener;
        QVERIFY(listener.ready());
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(QStringLiteral("127.0.0.1"), listener.port(), false);
        // Even the plain socket must stay quiet here: connected() comes at once only when the
        // connection is really open, not when it is merely under way.
        QTest::qWait(100);
        QCOMPARE(spies.total(), 0);
        if (closeWhileWaiting)
            client.close();
        listener.acceptOccupant();
        if (closeWhileWaiting) {
            // TCP repeats an unanswered connection request after about a second, so an attempt
            // that close() had left alive would have time to get through and be counted.
            QTest::qWait(1500);
            QCOMPARE(spies.total(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 1, 10000);
        QCOMPARE(spies.total(), 1);
    }

    // A name whose first address does not answer (its handshake dropped, as on a broken
    // route) and whose second does: the second is tried while the post can still be answered.
    void silentAddressGivesWayToTheNext()
    {
        QFETCH_GLOBAL(bool, plainSocket);
        if (!plainSocket)
            QSKIP("Qt's socket gives each address the whole attempt's time");
        // The port is taken on 127.0.0.1 first: only these tests use 127.0.0.2.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // INADDR_LOOPBACK + 1 is 127.0.0.2. Both addresses need the same port number, as the two
        // addresses of one name are tried with one port.
        FullListener silent(INADDR_LOOPBACK + 1, server.serverPort());
        QVERIFY(silent.ready());
        SocketTcpClient client;
        Spies spies(&client);
        SocketTcpClientInternals::connectPastSilentAddress(client, silent.port(), false);
        // The limit is part of what is tested: a client that stays with the silent address for
        // more than five seconds fails here.
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 1, 5000);
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
        // Giving up the first address is not reported: the one signal is the connected() for the
        // second.
        QCOMPARE(spies.total(), 1);
    }

    void newConnectReplacesTheAttempt()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        // The first attempt would be refused; it is dropped before it can say so.
        client.connectTo(QStringLiteral("127.0.0.1"), closedPort(), false);
        // No event loop runs between the two calls, so the first attempt's refusal has not been
        // delivered when it is replaced. The single connected() below must belong to the second
        // call.
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTest::qWait(20);
        QCOMPARE(spies.failed.count(), 0);
        QCOMPARE(spies.total(), 1);
    }

    // An IPv6 address in brackets, so that its own colons do not read as the port's.
    void refusedPortFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("shown");
        QTest::newRow("IPv4 address") << "127.0.0.1"
                                      << "127.0.0.1";
        QTest::newRow("IPv6 address") << "::1"
                                      << "[::1]";
    }

    void refusedPortFails()
    {
        QFETCH(QString, host);
        QFETCH(QString, shown);
        const quint16 port = closedPort(QHostAddress(host));
        // A port of 0 would make the client fail for an unusable port, not for a refused
        // connection.
        QVERIFY(port != 0);
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(host, port, false);
        QCOMPARE(spies.total(), 0); // never from inside the call
        QTRY_COMPARE(spies.failed.count(), 1);
        // With port 40000, the IPv6 row expects "connection to [::1]:40000 refused", although the
        // host was passed without brackets.
        QCOMPARE(spies.reason(),
                 QStringLiteral("connection to %1:%2 refused").arg(shown).arg(port));
        QTest::qWait(20);
        QCOMPARE(spies.total(), 1);
    }

    void unresolvableHostFails()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        // The .invalid domain is reserved and never resolves. The wait below is long because the
        // answer depends on how quickly the system's resolver gives up.
        client.connectTo(QStringLiteral("no-such-host.invalid"), 80, false);
        QTRY_COMPARE_WITH_TIMEOUT(spies.failed.count(), 1, 20000);
        QCOMPARE(spies.reason(), QStringLiteral("host no-such-host.invalid not found"));
        QCOMPARE(spies.connected.count(), 0);
    }

    void unusableTargetFailsLater_data()
    {
        QTest::addColumn<QString>("host");
        // An int, so that the value reaches the client as written: cut to 16 bits, 65536 would
        // turn into 0 and -80 into 65456, and the reasons would name the wrong port.
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty host") << "" << 80 << "no host to connect to";
        QTest::newRow("blank host") << "  " << 80 << "no host to connect to";
        QTest::newRow("port 0") << "127.0.0.1" << 0
                                << "the port 0 of 127.0.0.1 is not between 1 and 65535";
        QTest::newRow("port 65536")
            << "127.0.0.1" << 65536 << "the port 65536 of 127.0.0.1 is not between 1 and 65535";
        QTest::newRow("negative port")
            << "example.com" << -80 << "the port -80 of example.com is not between 1 and 65535";
    }

    void unusableTargetFailsLater()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, reason);
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.connectTo(host, port, false);
        QCOMPARE(spies.total(), 0); // never from inside the call
        QTRY_COMPARE(spies.failed.count(), 1);
        QCOMPARE(spies.reason(), reason);
        // A close before the answer is delivered drops it.
        client.connectTo(host, port, false);
        // The refusal is still queued at this point, because the event loop has not run since
        // connectTo(). The count must stay at the 1 from the first attempt.
        client.close();
        QTest::qWait(20);
        QCOMPARE(spies.failed.count(), 1);
    }

    // One client, one target after another: each goes where it says or fails for its own
    // reason, whatever the target before it was.
    void eachTargetIsItsOwn()
    {
        // The second port is held on 127.0.0.1 first, bound but not listening (and not to be
        // shared), so that a connection there is refused whatever else runs meanwhile.
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(held >= 0);
        // QVERIFY and QSKIP return from the function, so the descriptor is released by a guard and
        // not at the end. The guard is itself called close, which is why the system call is
        // written ::close.
        const auto close = qScopeGuard([held] { ::close(held); });
        // The port stays zero, so bind() lets the system choose one. getsockname() then writes the
        // chosen port back into this structure.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        QVERIFY(::bind(held, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
        QVERIFY(::getsockname(held, reinterpret_cast<sockaddr *>(&at), &size) == 0);
        QTcpServer other;
        if (!other.listen(QHostAddress(QStringLiteral("127.0.0.2")), ntohs(at.sin_port)))
            QSKIP("no 127.0.0.2 here");
        const quint16 first = m_server->serverPort();
        const quint16 second = other.serverPort();
        struct Step {
            QString host;
            int port;
            QTcpServer *reached; // none: it fails
            QString reason;
        };
        const QList<Step> steps = {
            {QStringLiteral("127.0.0.1"), first, m_server.get(), {}},
            {QStringLiteral("127.0.0.1"), first, m_server.get(), {}},
            // Only 127.0.0.2 listens on the second port.
            {QStringLiteral("127.0.0.2"), second, &other, {}},
            {QStringLiteral("127.0.0.1"), second, nullptr,
             QStringLiteral("connection to 127.0.0.1:%1 refused").arg(second)},
            {QStringLiteral("127.0.0.1"), 0, nullptr,
             QStringLiteral("the port 0 of 127.0.0.1 is not between 1 and 65535")},
            {QStringLiteral("127.0.0.1"), first, m_server.get(), {}},
            {QString(), first, nullptr, QStringLiteral("no host to connect to")},
            {QStringLiteral("localhost"), first, m_server.get(), {}},
            {QStringLiteral("127.0.0.2"), second, &other, {}},
        };
        const auto owned = makeClient();
        TcpClient &client = *owned;
        for (const Step &step : steps) {
            const QString shown = QStringLiteral("%1:%2").arg(step.host).arg(step.port);
            // Made anew for each step, so the counts start at zero while the client itself carries
            // on.
            Spies spies(&client);
            client.connectTo(step.host, step.port, false);
            QTRY_COMPARE(spies.total(), 1);
            if (!step.reached) {
                QCOMPARE(spies.reason(), step.reason);
                continue;
            }
            QVERIFY2(spies.connected.count() == 1, qPrintable(shown + ": " + spies.reason()));
            QVERIFY2(step.reached->hasPendingConnections() ||
                         step.reached->waitForNewConnection(5000),
                     qPrintable(shown));
            QTcpSocket *peer = step.reached->nextPendingConnection();
            // The payload is the target's own text, so the bytes read at the peer show that this
            // step's connection is the one that was reached.
            client.sendData(shown.toLatin1());
            QByteArray got;
            QTRY_COMPARE(got += peer->readAll(), shown.toLatin1());
            peer->disconnectFromHost();
            // The next step must not start earlier, or this connection's closed() could be counted
            // among its signals.
            QTRY_COMPARE(spies.closed.count(), 1);
        }
    }

    void sendDataWithoutConnectionIsHarmless()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        client.sendData("nobody listens");
        // With no connection ever made, the text must neither be kept for later nor be given back
        // as received data.
        QCOMPARE(client.getData(), QByteArray());
        QTest::qWait(10);
        QCOMPARE(spies.total(), 0);
    }

    // The socket is watched for its reply only after connected() has been said: a listener
    // that closes there leaves nothing watched, and the next connection reads as usual.
    void listenerMayCloseFromConnected()
    {
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        bool closeNow = true;
        connect(&client, &TcpClient::connected, this, [&] {
            // The first connected() closes the client and later ones send. For the plain socket
            // the handler runs inside connectTo(), so close() is called while that function is
            // still on the stack.
            if (std::exchange(closeNow, false))
                client.close();
            else
                client.sendData("again");
        });
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 1);
        QTcpSocket *first = accepted();
        QVERIFY(first);
        first->write("unread");
        QTest::qWait(20);
        // The server's "unread" went to a client that had already closed, so the first connected()
        // remains the only signal.
        QCOMPARE(spies.total(), 1);

        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.connected.count(), 2);
        QTcpSocket *second = accepted();
        QVERIFY(second);
        QByteArray got;
        QTRY_VERIFY((got += second->readAll()).size() >= 5);
        QCOMPARE(got, QByteArray("again"));
        second->write("reply");
        second->disconnectFromHost();
        QTRY_COMPARE(spies.closed.count(), 1);
        // Nothing read the data before the end came, yet it is still there: a close by the peer
        // keeps what was received, unlike the client's own close() in closeIsSilent().
        QCOMPARE(client.getData(), QByteArray("reply"));
        QCOMPARE(spies.failed.count(), 0);
    }

    void listenerMayReconnectFromClosed()
    {
        // The next post starts from inside a handler of the last one's signals.
        const auto owned = makeClient();
        TcpClient &client = *owned;
        Spies spies(&client);
        int rounds = 0;
        connect(&client, &TcpClient::closed, this, [&] {
            // The first and second closed() each start another connection and the third does not,
            // which gives 1 + 2 = 3 connections and as many closes.
            if (++rounds < 3)
                client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        });
        connect(m_server.get(), &QTcpServer::newConnection, this, [&] {
            // One newConnection() may stand for several waiting connections, so the queue is
            // emptied. Closing each peer at once is what drives the next round.
            while (QTcpSocket *peer = m_server->nextPendingConnection())
                peer->disconnectFromHost();
        });
        client.connectTo(QStringLiteral("127.0.0.1"), m_server->serverPort(), false);
        QTRY_COMPARE(spies.closed.count(), 3);
        QCOMPARE(spies.connected.count(), 3);
        QCOMPARE(spies.failed.count(), 0);
    }
};

// The tests need an event loop for sockets and timers but no GUI, so a QCoreApplication is enough.
// The .moc is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTcpClient)
#include "TestTcpClient.moc"
