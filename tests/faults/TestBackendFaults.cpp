// A backend that misbehaves, end to end: the simulated logger on a pseudo-terminal, the
// local backend in each of its bad modes, the platform's serial port and socket. Whatever
// the backend does, the gateway says so in the status area, keeps running and posts the
// next packet.

#include "tests/faults/FaultSupport.h"
#include "tests/support/TestTls.h"
#include "ui/DebugWindow.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <memory>
#include <sys/socket.h>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

constexpr qint64 kHugeReply = 10 * 1024 * 1024;

// Among the last count messages: the server's close, or the line that says the post failed
// or the connection broke.
bool exchangeEnded(const FaultView &view, qint64 count)
{
    const qsizetype from = std::max<qsizetype>(0, view.messages.size() - count);
    for (qsizetype i = from; i < view.messages.size(); ++i) {
        const QString &m = view.messages[i];
        if (m == QLatin1String("Disconnected from Server ") ||
            m.startsWith(QLatin1String("Post to ")) ||
            m.startsWith(QLatin1String("Connection to ")))
            return true;
    }
    return false;
}

} // namespace

class TestBackendFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void badBackend_data();
    void badBackend();
    void resetInTheStatusLine();
    void neverAnswers();
    void hugeReply();

private:
    // Starts the backend and the logger and the cycle; false (with the test failed) when
    // one of them does not come up.
    bool startAll(const QStringList &backendArguments);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Tool> m_backend;
    std::unique_ptr<Tool> m_logger;
    std::unique_ptr<FaultGateway> m_gateway;
    quint16 m_port = 0;
};

void TestBackendFaults::init()
{
    m_gateway.reset();
    m_logger.reset();
    m_backend.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

bool TestBackendFaults::startAll(const QStringList &backendArguments)
{
    m_backend = std::make_unique<Tool>(QStringLiteral("nimbrel-backend"), backendArguments);
    const auto port = m_backend->waitForLine("LISTENING ");
    if (!port) {
        qWarning("backend did not start: %s", m_backend->output().constData());
        return false;
    }
    m_port = quint16(port->toUInt());
    const QString link = m_dir->filePath(QStringLiteral("logger"));
    m_logger = std::make_unique<Tool>(QStringLiteral("nimbrel-simlogger"),
                                      loggerArguments(link, QStringLiteral("answer")));
    if (!m_logger->waitForLine("DEVICE "))
        return false;
    m_gateway = std::make_unique<FaultGateway>();
    m_gateway->settings.setSetting(Setting::ComPort, link);
    m_gateway->backendAt(m_port);
    m_gateway->cycle().start();
    if (!m_gateway->cycle().running())
        qWarning("not started: %s", qPrintable(m_gateway->view.status()));
    return m_gateway->cycle().running();
}

void TestBackendFaults::badBackend_data()
{
    QTest::addColumn<QStringList>("backend");
    // After the n-th post; %1 is the backend's port, %2 is n.
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("reaches"); // the backend receives the request

    QTest::newRow("refuses") << QStringList{"--mode", "refuse"}
                             << "Backend not reached: connection to 127.0.0.1:%1 refused" << false;
    QTest::newRow("answers 500") << QStringList{"--status", "500 Internal Server Error"}
                                 << "Post not accepted: 500 Internal Server Error" << true;
    // The status line is in, then a reset cuts the body: the post was taken.
    QTest::newRow("resets in the body")
        << QStringList{"--mode", "reset", "--body", QString(4000, u'y')} << "Total saved: %2"
        << true;
    QTest::newRow("resets after a 503")
        << QStringList{"--mode", "reset", "--status", "503 Service Unavailable"}
        << "Post not accepted: 503 Service Unavailable" << true;
    QTest::newRow("one-byte pieces")
        << QStringList{"--mode", "slow", "--delay-ms", "1", "--status", "401 Unauthorized"}
        << "Post not accepted: 401 Unauthorized" << true;
    QTest::newRow("closes without a reply")
        << QStringList{"--mode", "nothing"} << "Post not accepted: no reply" << true;
}

void TestBackendFaults::badBackend()
{
    QFETCH(QStringList, backend);
    QFETCH(QString, status);
    QFETCH(bool, reaches);
    QVERIFY(startAll(backend));
    FaultGateway &g = *m_gateway;
    const auto expected = [&](int posts) {
        return QString(status)
            .replace(QLatin1String("%1"), QString::number(m_port))
            .replace(QLatin1String("%2"), QString::number(posts));
    };

    for (int post = 1; post <= 2; ++post) {
        // The next packet is posted as if nothing had happened, and fares the same.
        const qint64 before = g.view.messageCount;
        if (post > 1)
            QVERIFY(g.minute().fire());
        QTRY_VERIFY_WITH_TIMEOUT(
            g.view.statuses.contains(QStringLiteral("Total saved: %1").arg(post)), kFaultWaitMs);
        if (reaches)
            QVERIFY(m_backend->waitForLine("--- request " + QByteArray::number(post) + ' '));
        // The exchange has ended, and the log says how.
        QTRY_VERIFY_WITH_TIMEOUT(exchangeEnded(g.view, g.view.messageCount - before), kFaultWaitMs);
        QCOMPARE(g.view.status(), expected(post));
        QVERIFY(g.cycle().running());
    }
    QVERIFY(g.maxDataBuffer < 64);
}

// A reset before the status line is whole: nothing says the post was taken.
void TestBackendFaults::resetInTheStatusLine()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [&request, socket] {
            request += socket->readAll();
            if (!isCompleteHttpRequest(request))
                return;
            socket->write("HTTP/1.");
            socket->flush();
            QTimer::singleShot(100, socket, [socket] {
                const linger hard{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                             sizeof hard);
                socket->abort();
                socket->deleteLater();
            });
        });
    });
    const QString link = m_dir->filePath(QStringLiteral("logger"));
    Tool logger(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(link, QStringLiteral("answer")));
    QVERIFY(logger.waitForLine("DEVICE "));
    FaultGateway g;
    g.settings.setSetting(Setting::ComPort, link);
    g.backendAt(server.serverPort());
    g.cycle().start();
    QTRY_COMPARE_WITH_TIMEOUT(
        g.view.status(), QStringLiteral("Post not accepted: reply not understood"), kFaultWaitMs);
    QVERIFY(request.contains("&temp=27.8&rh=45.0"));
    QVERIFY(g.view.logged(QStringLiteral("HTTP/1.")));
    QVERIFY(g.cycle().running());
}

// A backend that takes the request and never answers: no time-out of the gateway's own,
// the next post closes that connection and goes on.
void TestBackendFaults::neverAnswers()
{
    QVERIFY(startAll({QStringLiteral("--mode"), QStringLiteral("hang")}));
    FaultGateway &g = *m_gateway;
    QVERIFY(m_backend->waitForLine("--- request 1 "));
    QCOMPARE(g.view.status(), QStringLiteral("Total saved: 1"));

    QVERIFY(g.minute().fire());
    QVERIFY(m_backend->waitForLine("--- request 2 "));
    QCOMPARE(g.view.status(), QStringLiteral("Total saved: 2"));
    QVERIFY(g.view.logged(QStringLiteral("Post to 127.0.0.1:%1 not answered").arg(m_port)));
    QVERIFY(g.cycle().running());
}

// Ten megabytes of reply: the Debug window keeps its bound, the post counts as taken.
void TestBackendFaults::hugeReply()
{
    DebugWindow window;
    window.show();
    QVERIFY(startAll({QStringLiteral("--mode"), QStringLiteral("huge"), QStringLiteral("--bytes"),
                      QString::number(kHugeReply)}));
    FaultGateway &g = *m_gateway;
    qsizetype largestLog = 0;
    qint64 received = 0;
    g.view.sink = [&](const QString &info) {
        window.putOnTop(info);
        if (info.startsWith(QLatin1String("HTTP/1.0")) || received > 0)
            received += info.size();
        largestLog = std::max<qsizetype>(largestLog, window.logBox()->document()->characterCount());
    };
    QVERIFY(m_backend->waitForLine("--- request 1 "));
    QTRY_COMPARE_WITH_TIMEOUT(g.view.messages.last(), QStringLiteral("Disconnected from Server "),
                              30000);
    QCOMPARE(g.view.status(), QStringLiteral("Total saved: 1"));
    QVERIFY2(received >= kHugeReply, qPrintable(QString::number(received)));
    QVERIFY(largestLog <= DebugWindow::kLogBound + 2 * DebugWindow::kDisplayLineLength);
    QVERIFY(window.logText().startsWith(QStringLiteral("Disconnected from Server \r\n")));
    QVERIFY(g.cycle().running());
}

QTEST_MAIN(TestBackendFaults)
#include "TestBackendFaults.moc"
