// The responder's bounds against real clients on 127.0.0.1: the connections it takes, the
// time a client may take over its head, the time a kept-alive connection may idle, and a
// client that sends and never reads. The limits are shortened here; the service's are the
// defaults.
#include "platform/HttpResponder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QScopeGuard>

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using nimbrel::HttpResponder;

namespace
{

constexpr int kWaitMs = 5000;

struct Client {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;

    explicit Client(quint16 port)
    {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(),
                         [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(),
                         [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    bool connected() { return socket->waitForConnected(kWaitMs); }
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
    bool waitForClose(int ms = kWaitMs)
    {
        return QTest::qWaitFor([this] { return closed; }, ms);
    }
    bool waitFor(const QByteArray &text)
    {
        return QTest::qWaitFor([&] { return received.contains(text); }, kWaitMs);
    }
};

const QByteArray kRequest = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";

} // namespace

class TestHttpResponder : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpResponder> m_responder;
    int m_bodies = 0;

    quint16 start(HttpResponder::Limits limits, QByteArray body = "hello")
    {
        m_responder = std::make_unique<HttpResponder>(limits);
        m_responder->addPage("/page", {"text/plain", [this, body] {
                                           ++m_bodies;
                                           return body;
                                       }});
        QString reason;
        return m_responder->listen(QHostAddress::LocalHost, 0, &reason) ? m_responder->serverPort()
                                                                        : 0;
    }

private slots:
    void init() { m_bodies = 0; }
    void cleanup() { m_responder.reset(); }

    // Beyond the bound a connection is closed unanswered; a freed place is taken again.
    void refusesConnectionsOverTheBound()
    {
        const quint16 port = start({3, 8192, 60000, 60000});
        QVERIFY(port != 0);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<Client>(port));
            QVERIFY(held.back()->connected());
        }
        QTRY_COMPARE(m_responder->openConnections(), 3);
        Client over(port);
        QVERIFY(over.connected());
        over.send(kRequest);
        QVERIFY(over.waitForClose());
        QCOMPARE(over.received, QByteArray());
        QCOMPARE(m_responder->openConnections(), 3);

        held.front()->socket->disconnectFromHost();
        QTRY_COMPARE(m_responder->openConnections(), 2);
        Client next(port);
        QVERIFY(next.connected());
        next.send(kRequest);
        QVERIFY(next.waitFor("\r\n\r\nhello"));
        QVERIFY(!next.closed);
    }

    // The head's time counts from the connect, however the bytes trickle in.
    void closesAHeadSentTooSlowly()
    {
        const quint16 port = start({16, 8192, 400, 60000});
        QVERIFY(port != 0);
        Client slow(port);
        QVERIFY(slow.connected());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kRequest.size() - 1 && !slow.closed; ++i) {
            slow.send(kRequest.mid(i, 1));
            QTest::qWait(50);
        }
        QVERIFY(slow.waitForClose());
        const qint64 ms = clock.elapsed();
        QVERIFY2(ms >= 350 && ms < 1500, qPrintable(QString::number(ms)));
        QCOMPARE(slow.received, QByteArray());
        QCOMPARE(m_bodies, 0);
        QTRY_COMPARE(m_responder->openConnections(), 0);
    }

    // A kept-alive connection is served again and again, and closed once it idles.
    void closesAnIdleKeptAliveConnection()
    {
        const quint16 port = start({16, 8192, 60000, 400});
        QVERIFY(port != 0);
        Client client(port);
        QVERIFY(client.connected());
        for (int i = 1; i <= 3; ++i) {
            client.send(kRequest);
            QTRY_COMPARE(client.received.count("\r\n\r\nhello"), i);
            QTest::qWait(200);
            QVERIFY(!client.closed);
        }
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.waitForClose());
        QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE(m_responder->openConnections(), 0);
    }

    // Requests sent in one go are answered in order; one that never reads gets one reply
    // queued at a time, not one per request it sent.
    // A client that ends its sending after the request (shutdown, as some health checks and
    // nc -N do) still gets its whole reply before the close.
    void answersAClientThatHalfCloses_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("HTTP/1.1") << kRequest;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /page HTTP/1.0\r\n\r\n");
    }

    void answersAClientThatHalfCloses()
    {
        QFETCH(QByteArray, request);
        const quint16 port = start({16, 8192, 60000, 60000}, QByteArray(20000, 'x'));
        QVERIFY(port != 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), 0),
                 ssize_t(request.size()));
        QVERIFY(::shutdown(fd, SHUT_WR) == 0);
        QByteArray received;
        bool ended = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                    received.append(buffer, n);
                ended = n == 0;
                return ended;
            },
            kWaitMs));
        QVERIFY2(received.startsWith(request.mid(request.indexOf("HTTP/"), 8) + " 200 OK\r\n"),
                 received.left(200).constData());
        QVERIFY(received.endsWith(QByteArray(20000, 'x')));
    }

    // A reply that ends the connection is the last: what the client sent after it (a body,
    // another request, the rest of a head too long) is never answered.
    void answersNothingAfterTheLastReply_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("close, then a request")
            << QByteArray("GET /page HTTP/1.1\r\nConnection: close\r\n\r\n") + kRequest
            << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("HTTP/1.0, then a request")
            << QByteArray("GET /page HTTP/1.0\r\n\r\n") + kRequest << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a body that reads as a request")
            << QByteArray("GET /page HTTP/1.1\r\nContent-Length: ") +
                   QByteArray::number(kRequest.size()) + "\r\n\r\n" + kRequest
            << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("a chunked body")
            << QByteArray("GET /page HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("a head too long")
            << QByteArray("GET /page HTTP/1.1\r\nX: ") + QByteArray(9000, 'a')
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    }

    void answersNothingAfterTheLastReply()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        const quint16 port = start({16, 8192, 60000, 60000});
        QVERIFY(port != 0);
        Client client(port);
        QVERIFY(client.connected());
        client.send(request);
        QVERIFY(client.waitForClose());
        QVERIFY2(client.received.startsWith(statusLine + "\r\n"), client.received.constData());
        QCOMPARE(client.received.count("HTTP/1."), 1);
    }

    // Requests pipelined in one go are answered one per turn of the event loop: however
    // many a client queues, the loop's other work (the gateway's posts) waits for one page
    // at most. A timer of no delay marks the turns.
    void keepsTheLoopTurningThroughPipelinedRequests()
    {
        constexpr int kRequests = 100;
        int pagesThisTurn = 0;
        int mostPagesInATurn = 0;
        m_responder =
            std::make_unique<HttpResponder>(HttpResponder::Limits{16, 8192, 60000, 60000});
        m_responder->addPage("/page", {"text/plain", [&pagesThisTurn] {
                                           ++pagesThisTurn;
                                           return QByteArray("hello");
                                       }});
        QString reason;
        QVERIFY2(m_responder->listen(QHostAddress::LocalHost, 0, &reason), qPrintable(reason));
        Client client(m_responder->serverPort());
        QVERIFY(client.connected());

        QTimer turn;
        connect(&turn, &QTimer::timeout, this, [&] {
            mostPagesInATurn = std::max(mostPagesInATurn, pagesThisTurn);
            pagesThisTurn = 0;
        });
        turn.start(0);
        // The loop as the service runs it: qWaitFor would sleep between its turns.
        QEventLoop loop;
        connect(client.socket.get(), &QTcpSocket::readyRead, &loop, [&] {
            if (client.received.count("\r\n\r\nhello") == kRequests)
                loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        QByteArray many;
        for (int i = 0; i < kRequests; ++i)
            many += kRequest;
        client.send(many);
        loop.exec();
        turn.stop();
        QCOMPARE(client.received.count("\r\n\r\nhello"), kRequests);
        QVERIFY2(mostPagesInATurn <= 2, qPrintable(QString::number(mostPagesInATurn)));
    }

    void answersPipelinedRequestsOneAtATime()
    {
        const quint16 port = start({16, 8192, 60000, 60000}, QByteArray(256 * 1024, 'x'));
        QVERIFY(port != 0);
        QTcpSocket client;
        // Qt's socket would read everything it can into memory: this client reads nothing.
        client.setReadBufferSize(1024);
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(kWaitMs));
        QByteArray many;
        for (int i = 0; i < 100; ++i)
            many += kRequest;
        client.write(many);
        client.flush();
        QTest::qWait(500);
        // The socket buffers of both sides hold a few replies at most.
        QVERIFY2(m_bodies < 20, qPrintable(QString::number(m_bodies)));
        client.setReadBufferSize(0);
        qint64 read = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                read += client.readAll().size();
                return m_bodies == 100 && read >= 100 * (256 * 1024);
            },
            20000));
    }
};

QTEST_GUILESS_MAIN(TestHttpResponder)
#include "TestHttpResponder.moc"
