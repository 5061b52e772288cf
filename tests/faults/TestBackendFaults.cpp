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
#include <utility>
#include <vector>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

constexpr qint64 kHugeReply = 10 * 1024 * 1024;

} // namespace

class TestBackendFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void badBackend_data();
    void badBackend();
    void failedPostArrivesLater();
    void resetInTheStatusLine();
    void neverAnswers();
    void hugeReply();
    void keptConnectionHoldsNothingUp();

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
    // After the first post; %1 is the backend's port.
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("reaches"); // the backend receives the request
    QTest::addColumn<bool>("retried"); // the same request goes out again

    QTest::newRow("refuses") << QStringList{"--mode", "refuse"}
                             << "Backend not reached: connection to 127.0.0.1:%1 refused" << false
                             << true;
    QTest::newRow("answers 500") << QStringList{"--status", "500 Internal Server Error"}
                                 << "Post not accepted: 500 Internal Server Error" << true << true;
    // The status line is in, then a reset cuts the body: the post was taken.
    QTest::newRow("resets in the body")
        << QStringList{"--mode", "reset", "--body", QString(4000, u'y')} << "Total saved: 1" << true
        << false;
    QTest::newRow("resets after a 503")
        << QStringList{"--mode", "reset", "--status", "503 Service Unavailable"}
        << "Post not accepted: 503 Service Unavailable" << true << true;
    QTest::newRow("answers 429") << QStringList{"--status", "429 Too Many Requests"}
                                 << "Post not accepted: 429 Too Many Requests" << true << true;
    // A redirect is not a taking: the post is neither counted nor sent again.
    QTest::newRow("answers 302") << QStringList{"--status", "302 Found"}
                                 << "Post not accepted: 302 Found" << true << false;
    QTest::newRow("one-byte pieces")
        << QStringList{"--mode", "slow", "--delay-ms", "1", "--status", "401 Unauthorized"}
        << "Post not accepted: 401 Unauthorized" << true << false;
    QTest::newRow("closes without a reply")
        << QStringList{"--mode", "nothing"} << "Post not accepted: no reply" << true << true;
}

// The first post meets the fault; what may not have been taken goes out again after 5 s,
// then 10 s, what was refused is counted as not posted, and the next packet is posted as if
// nothing had happened.
void TestBackendFaults::badBackend()
{
    QFETCH(QStringList, backend);
    QFETCH(QString, status);
    QFETCH(bool, reaches);
    QFETCH(bool, retried);
    QVERIFY(startAll(backend));
    FaultGateway &g = *m_gateway;
    const QString first = QString(status).replace(QLatin1String("%1"), QString::number(m_port));

    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(first + (retried ? "; retry in 5 s" : "")),
                             kFaultWaitMs);
    if (reaches)
        QVERIFY(m_backend->waitForLine("--- request 1 "));
    QTRY_VERIFY_WITH_TIMEOUT(g.gateway().deliveryIdle() || g.retry().enabled(), kFaultWaitMs);
    QCOMPARE(g.retry().enabled(), retried);
    if (retried) {
        QCOMPARE(g.retry().interval(), 5000);
        QCOMPARE(g.gateway().statistics().savedSinceStart, 0);
        QVERIFY(g.retry().fire());
        QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.contains(first + "; retry in 10 s"), kFaultWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(g.retry().enabled(), kFaultWaitMs);
        QCOMPARE(g.retry().interval(), 10000);
    }
    const qint64 notPosted = g.gateway().statistics().notPostedSinceStart;
    QCOMPARE(notPosted, !retried && first.startsWith(QLatin1String("Post")) ? 1 : 0);

    // A newer packet replaces the one waiting for its retry, and fares the same.
    QVERIFY(g.minute().fire());
    const int posts = reaches ? (retried ? 3 : 2) : 0;
    if (reaches)
        QVERIFY(m_backend->waitForLine("--- request " + QByteArray::number(posts) + ' '));
    QTRY_VERIFY_WITH_TIMEOUT(g.gateway().deliveryIdle() || g.retry().enabled(), kFaultWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(g.view.statuses.size() >= (retried ? 3 : 2), kFaultWaitMs);
    if (first.startsWith(QLatin1String("Total saved")))
        QCOMPARE(g.view.status(), QStringLiteral("Total saved: 2"));
    else if (notPosted > 0) // refused: the reason stays in view beside the counts
        QCOMPARE(g.view.status(), first + "; Total saved: 0, not posted: 2");
    else
        QCOMPARE(g.view.status(), first + (retried ? "; retry in 5 s" : ""));
    QCOMPARE(g.gateway().statistics().notPostedSinceStart, retried ? 1 : notPosted * 2);
    if (retried)
        QVERIFY(g.view.logged(QStringLiteral("Reading of ")));
    QVERIFY(g.cycle().running());
    QVERIFY(g.maxDataBuffer < 64);
}

// A backend that fails eight times and then comes right: the waits double from 5 s up to
// 5 min and stay there, the reading arrives in the end, the same bytes as the first try, and
// is counted once.
void TestBackendFaults::failedPostArrivesLater()
{
    const QString dumps = m_dir->filePath(QStringLiteral("requests"));
    const std::vector<std::pair<int, const char *>> waits = {
        {5000, "5 s"},   {10000, "10 s"},   {20000, "20 s"},   {40000, "40 s"},
        {80000, "80 s"}, {160000, "160 s"}, {300000, "5 min"}, {300000, "5 min"}};
    QVERIFY(startAll({QStringLiteral("--status"), QStringLiteral("500 Internal Server Error"),
                      QStringLiteral("--fail-first"), QString::number(waits.size()),
                      QStringLiteral("--dump-dir"), dumps}));
    FaultGateway &g = *m_gateway;
    for (const auto &[ms, words] : waits) {
        QTRY_VERIFY_WITH_TIMEOUT(g.retry().enabled(), kFaultWaitMs);
        QCOMPARE(g.retry().interval(), ms);
        QCOMPARE(g.view.status(),
                 QStringLiteral("Post not accepted: 500 Internal Server Error; retry in ") +
                     QLatin1String(words));
        QVERIFY(g.retry().fire());
    }
    QTRY_COMPARE_WITH_TIMEOUT(g.view.status(), QStringLiteral("Total saved: 1"), kFaultWaitMs);
    QVERIFY(m_backend->waitForLine("--- request " +
                                   QByteArray::number(qsizetype(waits.size()) + 1) + ' '));
    const auto dump = [&](int n) {
        QFile file(QDir(dumps).filePath(QStringLiteral("request-%1.bin").arg(n)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QVERIFY(dump(1).endsWith("&temp=27.8&rh=45.0"));
    for (qsizetype n = 2; n <= qsizetype(waits.size()) + 1; ++n)
        QCOMPARE(dump(int(n)), dump(1));
    QCOMPARE(g.gateway().statistics().savedSinceStart, 1);
    QCOMPARE(g.gateway().statistics().notPostedSinceStart, 0);
    QVERIFY(!g.retry().enabled());
}

// A reset before the status line is whole: the connection broke, and the post goes again.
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
        g.view.status(),
        QStringLiteral("Backend connection broken: the connection ended inside the status line; "
                       "retry in 5 s"),
        kFaultWaitMs);
    QVERIFY(request.contains("&temp=27.8&rh=45.0"));
    QVERIFY(g.view.logged(QStringLiteral("HTTP/1.")));
    QVERIFY(g.cycle().running());
}

// A backend that takes the request and never answers: 30 s of the reply wait later the post
// ends as unanswered and waits for its retry, and the next packet's post replaces it.
void TestBackendFaults::neverAnswers()
{
    QVERIFY(startAll({QStringLiteral("--mode"), QStringLiteral("hang")}));
    FaultGateway &g = *m_gateway;
    QVERIFY(m_backend->waitForLine("--- request 1 "));
    QVERIFY(g.reply().enabled());
    QCOMPARE(g.reply().interval(), 30000);
    QVERIFY(g.reply().fire());
    QCOMPARE(g.view.status(), QStringLiteral("Post not accepted: no reply; retry in 5 s"));
    QVERIFY(g.view.logged(
        QStringLiteral("Post not accepted: no status line from 127.0.0.1:%1 within 30 s")
            .arg(m_port)));
    QVERIFY(g.retry().enabled());

    QVERIFY(g.minute().fire());
    QVERIFY(m_backend->waitForLine("--- request 2 "));
    QCOMPARE(g.gateway().statistics().notPostedSinceStart, 1);
    QVERIFY(g.view.logged(QStringLiteral("Reading of ")));
    QVERIFY(g.view.messages
                .filter(QStringLiteral("a newer reading took its place: temp=27.8, "
                                       "rh=45.0"))
                .size() == 1);
    QVERIFY(!g.retry().enabled());
    QVERIFY(g.cycle().running());
}

// A backend that keeps the connection after a whole reply (the request asks it to): the
// post is over once Content-Length's bytes are in, and the next one goes out at once.
void TestBackendFaults::keptConnectionHoldsNothingUp()
{
    QVERIFY(startAll({QStringLiteral("--mode"), QStringLiteral("keep")}));
    FaultGateway &g = *m_gateway;
    QVERIFY(m_backend->waitForLine("--- request 1 "));
    QTRY_COMPARE_WITH_TIMEOUT(g.view.status(), QStringLiteral("Total saved: 1"), kFaultWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(g.view.messages.last(), QStringLiteral("Disconnected from Server "),
                              kFaultWaitMs);
    QVERIFY(!g.reply().enabled());
    for (int post = 2; post <= 3; ++post) {
        QVERIFY(g.minute().fire());
        QVERIFY(m_backend->waitForLine("--- request " + QByteArray::number(post) + ' '));
        QTRY_COMPARE_WITH_TIMEOUT(g.view.status(), QStringLiteral("Total saved: %1").arg(post),
                                  kFaultWaitMs);
    }
    QCOMPARE(g.gateway().statistics().notPostedSinceStart, 0);
}

// Ten megabytes of reply: only its start is read and logged, the post counts as taken.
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
    // Only the start of it is read, and less of that is logged.
    QVERIFY2(received > 0 && received < 2 * ReplyReader::kLoggedLimit,
             qPrintable(QString::number(received)));
    QCOMPARE(
        g.view.messages.filter(QStringLiteral(" bytes in all; only the first 1024 shown")).size(),
        1);
    QVERIFY(largestLog <= DebugWindow::kLogBound + 2 * DebugWindow::kDisplayLineLength);
    QVERIFY(window.logText().startsWith(QStringLiteral("Disconnected from Server \r\n")));
    QVERIFY(g.cycle().running());
}

QTEST_MAIN(TestBackendFaults)
#include "TestBackendFaults.moc"
