/*
 * Runs the backend program as a child process and checks it from outside, through its socket, exit
 * code, printed output and dump file. Each test starts its own process and takes the port from the
 * first line it prints, so no port is fixed in advance.
 */
#include "ToolProcess.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

// The local backend as the uplink meets it: a form post over TCP, the reply, and the request
// printed and dumped byte for byte.
class TestBackend : public QObject
{
    Q_OBJECT

private slots:
    void answersAndPrintsRequest();
    void refusesConnections();
};

void TestBackend::answersAndPrintsRequest()
{
    QTemporaryDir dumps;
    QByteArray first;
    auto backend = startTool("nimbrel-backend",
                             {"--status", "500 Internal Server Error", "--body", "no feed",
                              "--dump-dir", dumps.path(), "--count", "1"},
                             &first);
    QVERIFY(backend);
    QVERIFY2(first.startsWith("LISTENING "), first);
    // The prefix is ten characters long, so "LISTENING 40123" gives 40123; text that is no port
    // number gives 0, which the next check catches.
    const quint16 port = first.mid(10).toUShort();
    QVERIFY(port > 0);

    const QByteArray request = "POST /backend HTTP/1.0\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: 12\r\n"
                               "\r\nt=27.8&rh=4";
    QTcpSocket socket;
    QByteArray reply;
    connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
    socket.connectToHost("127.0.0.1", port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request);
    // Waiting runs the event loop, which lets the lambda above gather the reply. The backend's
    // close marks the end of it, so the comparison comes after.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(reply, QByteArray("HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 7\r\n\r\nno feed"));

    // --count 1: it leaves by itself after the first request.
    QTRY_COMPARE(backend->state(), QProcess::NotRunning);
    QCOMPARE(backend->exitCode(), 0);
    // The expected text begins with the request, because startTool() has already taken the
    // LISTENING line off the output.
    QCOMPARE(backend->readAll(), "--- request 1 (" + QByteArray::number(request.size()) +
                                     " bytes) ---\n" + request + "\n--- end ---\n");
    QFile dump(dumps.filePath("request-1.bin"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QCOMPARE(dump.readAll(), request);
}

void TestBackend::refusesConnections()
{
    QByteArray first;
    auto backend = startTool("nimbrel-backend", {"--mode", "refuse"}, &first);
    QVERIFY(backend);
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", first.mid(10).toUShort());
    // A fresh socket reports an unknown error, so this passes only once the refusal has come in.
    QTRY_COMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(stopTool(*backend));
}

QTEST_GUILESS_MAIN(TestBackend)
#include "TestBackend.moc"
