// nimbrel-backend: a local backend on 127.0.0.1 that takes form posts.
//
// Every request is printed exactly as received between marker lines, optionally dumped to a
// file, and answered in the way the chosen mode asks for: normally, in pieces, slowly, hugely,
// cut off by a reset, or not at all. With a certificate and key it speaks TLS.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A request without a usable Content-Length is complete once the client pauses this long.
constexpr int idleMs = 300;
// Reset mode lets the half reply reach the client before the reset follows it.
constexpr int resetGraceMs = 100;
// The gap between the pieces of a split reply, so that they tend to reach the client in separate
// reads instead of one.
constexpr int pieceGapMs = 50;

// Refuse is settled in Backend::start, which opens no listener, and Hang in
// Connection::finishRequest. The other modes are played out in Connection::answer.
enum class Mode { Answer, Refuse, Hang, Pieces, Reset, Slow, Huge, Nothing, Echo, Keep, Cut };

// The defaults here match those given to the command line parser. A port of 0 lets the system pick
// a free one, and a count of 0 means no limit on requests.
struct Options {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;
    Mode mode = Mode::Answer;
    QByteArray status = "200 OK";
    QByteArray body = "OK";
    QString dumpDir;
    QString tlsCert;
    QString tlsKey;
    int delayMs = 20;
    qint64 bytes = 10 * 1024 * 1024;
    int count = 0;
    int failFirst = 0; // only the first N requests meet the mode and status; 0: all
};

void printRaw(const QByteArray &bytes)
{
    // Written by length, not as a C string, so a request containing zero bytes is printed whole.
    // The flush matters because stdout is block buffered when it is a pipe, and a test following
    // the output would otherwise wait for lines already printed.
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printLine(const QByteArray &line)
{
    printRaw(line + '\n');
}

// Gives the first Content-Length that is a whole number of zero or more. Lines with an unusable
// value are passed over, and nullopt leaves the end of the request to the idle timer.
std::optional<qint64> contentLength(const QByteArray &head)
{
    // Splitting at '\n' leaves the '\r' on each line, and trimmed() takes it off: "Content-Length:
    // 12\r" gives 12. The name is compared in lower case because header names are
    // case-insensitive.
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "content-length")
            continue;
        bool ok = false;
        const qint64 n = line.mid(colon + 1).trimmed().toLongLong(&ok);
        if (ok && n >= 0)
            return n;
    }
    return std::nullopt;
}

class Backend;

// One accepted connection: collects the request, then answers as the mode says.
class Connection : public QObject
{
public:
    // Takes over the socket. The connection is itself a child of the backend and deletes itself
    // once the socket has disconnected.
    Connection(Backend *backend, QTcpSocket *socket);

private:
    void onReadyRead();
    void finishRequest();
    void answer(const QByteArray &request);
    void sendPieces(QList<QByteArray> pieces, int gapMs);
    void resetAfterFlush();
    void close();

    Backend *m_backend;
    // Becomes null if the socket is destroyed first, which is why the delayed steps test it before
    // each use.
    QPointer<QTcpSocket> m_socket;
    QByteArray m_request;
    QTimer m_idle;
    // Set once the request has been taken as finished, whether by length, by the idle timer or by
    // a disconnect. It keeps one connection from being counted as two requests.
    bool m_complete = false;
};

// Owns the listener, the options and the request counter that the connections share. Connections
// report back through requestDone and then connectionDone, and the second may end the program.
class Backend : public QObject
{
public:
    explicit Backend(Options o) : m_o(std::move(o)) {}

    bool start();
    const Options &options() const { return m_o; }
    QByteArray reply(const QByteArray &request) const;
    // Called once per complete request; returns its number.
    int requestDone(const QByteArray &request);
    // Called when a connection's handling has ended.
    void connectionDone(int number);

private:
    bool setUpTls(QSslServer *server);
    void onNewConnection();

    Options m_o;
    // Stays null in refuse mode, where nothing listens.
    QTcpServer *m_server = nullptr;
    int m_requests = 0;
};

Connection::Connection(Backend *backend, QTcpSocket *socket)
    : QObject(backend), m_backend(backend), m_socket(socket)
{
    socket->setParent(this);
    // Turns off Nagle's algorithm, so the single bytes of slow mode and the parts of pieces mode
    // are not held back and merged.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleMs);
    connect(&m_idle, &QTimer::timeout, this, &Connection::finishRequest);
    connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // The client left before its request was complete. What did arrive is still counted and
        // printed, but no answer is tried. Setting the flag and stopping the timer keeps
        // finishRequest from running for the same request.
        if (!m_complete) {
            m_complete = true;
            m_idle.stop();
            if (m_request.isEmpty()) {
                printLine("--- connection closed without a request ---");
                deleteLater();
                return;
            }
            m_backend->connectionDone(m_backend->requestDone(m_request));
        }
        deleteLater();
    });
    // Data may have arrived before readyRead was connected, and no further signal would announce
    // it. With nothing to read, the call returns without starting the idle timer.
    onReadyRead();
}

void Connection::onReadyRead()
{
    if (m_complete) {
        m_socket->readAll(); // whatever follows the request is not part of it
        return;
    }
    m_request += m_socket->readAll();
    if (m_request.isEmpty())
        return;
    // The body starts four bytes after headEnd, past the blank line. With headEnd at 80 and a
    // Content-Length of 5, the request is complete once 89 bytes are there.
    const int headEnd = m_request.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
        const auto length = contentLength(m_request.left(headEnd));
        if (length && m_request.size() - (headEnd + 4) >= *length) {
            finishRequest();
            return;
        }
    }
    // Each read starts the wait afresh. This also covers a request whose Content-Length promises
    // more than the client sends: after the pause it is taken as it stands.
    m_idle.start();
}

void Connection::finishRequest()
{
    if (m_complete)
        return;
    m_complete = true;
    m_idle.stop();
    const int number = m_backend->requestDone(m_request);
    // Kept as a property because the steps that end the connection run later, from timers and
    // signals, and need the number for connectionDone. It has to be set before any answer begins.
    setProperty("number", number);
    const int failFirst = m_backend->options().failFirst;
    // With failFirst at 2, requests 1 and 2 meet the chosen mode and request 3 onwards gets the
    // plain 200. The test comes before the one for Hang, so a hanging backend can recover as well.
    if (failFirst > 0 && number > failFirst) {
        // A backend that has come right again takes the request.
        m_socket->write(
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK");
        close();
        return;
    }
    if (m_backend->options().mode == Mode::Hang) {
        // For the request count, a hanging connection is finished as soon as its request is in.
        // The socket stays open without a reply until the client leaves or the program ends.
        m_backend->connectionDone(number);
        return;
    }
    answer(m_request);
}

void Connection::answer(const QByteArray &request)
{
    const Options &o = m_backend->options();
    const QByteArray reply = m_backend->reply(request);
    switch (o.mode) {
    case Mode::Answer:
    case Mode::Huge:
    case Mode::Echo:
        m_socket->write(reply);
        close();
        break;
    case Mode::Keep:
        // As a server that honours keep-alive: the whole reply, and the connection stays.
        m_socket->write(reply);
        // Nothing is closed here, and the connection is reported as done at once. Whatever the
        // client sends afterwards is read and dropped by onReadyRead, so each connection gets one
        // reply.
        m_socket->flush();
        m_backend->connectionDone(property("number").toInt());
        break;
    case Mode::Cut:
        m_socket->write(reply.left(7)); // "HTTP/1."
        resetAfterFlush();
        break;
    case Mode::Pieces: {
        // The default reply is 66 bytes, so each piece has 22 and the first cut falls inside the
        // name "Content-Type". The last piece runs to the end and takes any remainder; the minimum
        // of 1 guards against a zero-length third.
        const qsizetype third = std::max<qsizetype>(reply.size() / 3, 1);
        sendPieces({reply.left(third), reply.mid(third, third), reply.mid(2 * third)}, pieceGapMs);
        break;
    }
    case Mode::Slow: {
        QList<QByteArray> bytes;
        for (const char c : reply)
            bytes.append(QByteArray(1, c));
        sendPieces(bytes, o.delayMs);
        break;
    }
    case Mode::Reset:
        // Half of the default 66-byte reply ends in the middle of the header "Content-Type:
        // text/plain", so the client has a status line but no complete head.
        m_socket->write(reply.left(reply.size() / 2));
        resetAfterFlush();
        break;
    case Mode::Nothing:
        close();
        break;
    // Neither gets this far: finishRequest returns early for Hang, and Refuse accepts no
    // connections. They are listed so that the switch names every mode.
    case Mode::Hang:
    case Mode::Refuse:
        break;
    }
}

// Sends the first piece and passes the rest to itself through a timer, so the event loop keeps
// serving other connections during the gaps. The connection is closed straight after the last
// piece, without another gap.
void Connection::sendPieces(QList<QByteArray> pieces, int gapMs)
{
    // The client may have gone during the gap, so this is checked again on every round.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (pieces.isEmpty()) {
        close();
        return;
    }
    m_socket->write(pieces.takeFirst());
    m_socket->flush();
    if (pieces.isEmpty()) {
        close();
        return;
    }
    // Having `this` as the context cancels the timer if the connection is deleted in the meantime.
    QTimer::singleShot(gapMs, this, [this, pieces = std::move(pieces), gapMs]() mutable {
        sendPieces(std::move(pieces), gapMs);
    });
}

// A close with a zero linger time makes the kernel send RST instead of FIN.
void Connection::resetAfterFlush()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    auto *tls = qobject_cast<QSslSocket *>(m_socket.data());
    // Under TLS, data leaves in two stages: plain bytes waiting to be encrypted, then encrypted
    // bytes waiting for the socket. Both must be empty, because the abort that follows discards
    // whatever is still queued.
    const qint64 waiting =
        m_socket->bytesToWrite() + (tls && tls->isEncrypted() ? tls->encryptedBytesToWrite() : 0);
    if (waiting > 0) {
        m_socket->flush();
        // Looks again every 5 ms until the queue is empty. The grace period starts only after
        // that.
        QTimer::singleShot(5, this, &Connection::resetAfterFlush);
        return;
    }
    QTimer::singleShot(resetGraceMs, this, [this] {
        if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        const linger hard{1, 0};
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_socket->abort();
        printLine("--- reset ---");
        m_backend->connectionDone(property("number").toInt());
        deleteLater();
    });
}

void Connection::close()
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        // Sends what is still queued, then FIN; `disconnected` follows.
        m_socket->disconnectFromHost();
        connect(m_socket, &QTcpSocket::disconnected, this,
                [this] { m_backend->connectionDone(property("number").toInt()); });
        return;
    }
    m_backend->connectionDone(property("number").toInt());
    deleteLater();
}

bool Backend::start()
{
    if (m_o.mode == Mode::Refuse) {
        // A port that was free a moment ago and now has no listener: connections are refused.
        quint16 port = m_o.port;
        if (port == 0) {
            // Port 0 has the system choose a free port. The probe is closed at the end of this
            // block, before the port is announced, so nothing is listening by the time a client
            // reads the line.
            QTcpServer probe;
            if (!probe.listen(m_o.address, 0)) {
                std::fprintf(stderr, "nimbrel-backend: %s\n", qPrintable(probe.errorString()));
                return false;
            }
            port = probe.serverPort();
        }
        printLine("LISTENING " + QByteArray::number(port));
        return true;
    }

    if (!m_o.tlsCert.isEmpty() || !m_o.tlsKey.isEmpty()) {
        auto *tls = new QSslServer(this);
        // The certificate and key must be in place before listen, since the first connection may
        // arrive right after it.
        if (!setUpTls(tls))
            return false;
        // A failed handshake never becomes a pending connection, so no Connection exists to report
        // it and it is printed from here.
        connect(tls, &QSslServer::errorOccurred, this,
                [](QSslSocket *socket, QAbstractSocket::SocketError) {
                    printLine("--- tls error: " + socket->errorString().toUtf8() + " ---");
                });
        m_server = tls;
    } else {
        m_server = new QTcpServer(this);
    }
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &Backend::onNewConnection);
    if (!m_server->listen(m_o.address, m_o.port)) {
        std::fprintf(stderr, "nimbrel-backend: listen on port %u: %s\n", unsigned(m_o.port),
                     qPrintable(m_server->errorString()));
        return false;
    }
    // Printed only once the listener is up, so whoever waits for this line can connect at once. It
    // gives the port really in use, which differs from the requested one when that was 0.
    printLine("LISTENING " + QByteArray::number(m_server->serverPort()));
    return true;
}

bool Backend::setUpTls(QSslServer *server)
{
    if (!QSslSocket::supportsSsl()) {
        std::fprintf(stderr, "nimbrel-backend: TLS is not available\n");
        return false;
    }
    QFile certFile(m_o.tlsCert);
    QFile keyFile(m_o.tlsKey);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "nimbrel-backend: cannot read %s or %s\n", qPrintable(m_o.tlsCert),
                     qPrintable(m_o.tlsKey));
        return false;
    }
    // The server's own certificate has to come first in the file, followed by any intermediates.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll());
    const QByteArray keyData = keyFile.readAll();
    // QSslKey must be told the algorithm and is null when the data does not fit it, so RSA is
    // tried first and then elliptic curve. Other kinds of key end in the error below.
    QSslKey key(keyData, QSsl::Rsa);
    if (key.isNull())
        key = QSslKey(keyData, QSsl::Ec);
    if (chain.isEmpty() || key.isNull()) {
        std::fprintf(stderr, "nimbrel-backend: no PEM certificate in %s or no key in %s\n",
                     qPrintable(m_o.tlsCert), qPrintable(m_o.tlsKey));
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(config);
    return true;
}

void Backend::onNewConnection()
{
    // Takes every connection that is waiting, since several may have queued up by the time this
    // runs.
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        new Connection(this, socket);
}

// Builds the complete reply, head and body. Content-Length is always that of the full body, so in
// the modes that cut the reply short the client can tell that something is missing.
QByteArray Backend::reply(const QByteArray &request) const
{
    QByteArray body = m_o.mode == Mode::Echo ? request : m_o.body;
    if (m_o.mode == Mode::Huge) {
        const QByteArray unit = m_o.body.isEmpty() ? QByteArray("x") : m_o.body;
        // Repeats the unit once more than the whole division gives, then trims: for "OK" and 5
        // bytes, 5 / 2 + 1 = 3 repeats make 6 bytes, cut to "OKOKO". An empty body is replaced by
        // "x" above, which also avoids dividing by zero.
        body = unit.repeated(m_o.bytes / unit.size() + 1).left(m_o.bytes);
    }
    return "HTTP/1.0 " + m_o.status +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

int Backend::requestDone(const QByteArray &request)
{
    // Numbers start at 1 and follow the order in which requests finish, not the order in which
    // connections were accepted.
    const int number = ++m_requests;
    // The file first: a reader that sees the line may open it at once.
    if (!m_o.dumpDir.isEmpty()) {
        QDir().mkpath(m_o.dumpDir);
        QFile dump(QDir(m_o.dumpDir).filePath(QStringLiteral("request-%1.bin").arg(number)));
        if (!dump.open(QIODevice::WriteOnly) || dump.write(request) != request.size())
            std::fprintf(stderr, "nimbrel-backend: cannot write %s\n", qPrintable(dump.fileName()));
    }
    // The newline before the end marker is added here and not included in the byte count, so a
    // reader can use the count to recover the exact request.
    printRaw("--- request " + QByteArray::number(number) + " (" +
             QByteArray::number(request.size()) + " bytes) ---\n" + request + "\n--- end ---\n");
    return number;
}

void Backend::connectionDone(int number)
{
    // Quits when the handling of request number `count`, or a later one, has ended. With a count
    // of 0 the program runs until it gets a signal.
    if (m_o.count > 0 && number >= m_o.count)
        QCoreApplication::quit();
}

// Carries a signal into the event loop: the handler writes to the first end and a socket notifier
// watches the second.
int signalFds[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write is one of them; quitting the
// Qt application from here is not allowed, so a single byte is sent instead.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalFds[0], &c, 1);
}

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "Local backend on 127.0.0.1 for form posts. Prints \"LISTENING <port>\", then each "
        "request between \"--- request <n> (<bytes> bytes) ---\" and \"--- end ---\".");
    p.addHelpOption();
    const QCommandLineOption port("port", "Port to listen on; 0 = any free port.", "N", "0");
    const QCommandLineOption listen("listen", "Loopback address to listen on (default 127.0.0.1).",
                                    "ADDRESS", "127.0.0.1");
    const QCommandLineOption mode("mode",
                                  "answer|refuse|hang|pieces|reset|slow|huge|nothing|echo|keep|"
                                  "cut (default answer). echo: the request is the body; keep: "
                                  "the connection stays open after the reply; cut: \"HTTP/1.\", "
                                  "then a reset.",
                                  "MODE", "answer");
    const QCommandLineOption status("status", "Status of the reply (default \"200 OK\").", "TEXT",
                                    "200 OK");
    const QCommandLineOption body("body", "Body of the reply (default \"OK\").", "TEXT", "OK");
    const QCommandLineOption dumpDir("dump-dir", "Also write request <n> to DIR/request-<n>.bin.",
                                     "DIR");
    const QCommandLineOption tlsCert("tls-cert", "PEM certificate (chain): serve TLS.", "FILE");
    const QCommandLineOption tlsKey("tls-key", "PEM private key for --tls-cert.", "FILE");
    const QCommandLineOption delay("delay-ms", "slow: milliseconds between bytes (default 20).",
                                   "N", "20");
    const QCommandLineOption bytes("bytes", "huge: body size in bytes (default 10 MiB).", "N",
                                   QString::number(10 * 1024 * 1024));
    const QCommandLineOption count("count", "Exit after N requests.", "N", "0");
    const QCommandLineOption failFirst(
        "fail-first", "Only the first N requests meet --mode and --status; later ones get 200 OK.",
        "N", "0");
    p.addOptions({port, listen, mode, status, body, dumpDir, tlsCert, tlsKey, delay, bytes, count,
                  failFirst});
    // Handles --help and unknown options by itself, ending the program without returning here.
    p.process(app);

    // Returning std::nullopt lets each check below report its reason and give up in one statement.
    auto fail = [](const char *why) {
        std::fprintf(stderr, "nimbrel-backend: %s\n", why);
        return std::nullopt;
    };
    Options o;
    bool ok = false;
    const uint portValue = p.value(port).toUInt(&ok);
    // The range is checked before the value is narrowed to 16 bits, where 65536 would otherwise
    // turn into 0 and mean "any free port".
    if (!ok || portValue > 65535)
        return fail("--port needs a number from 0 to 65535");
    o.port = quint16(portValue);
    o.address = QHostAddress(p.value(listen));
    // Text that is not an IP address, including a name such as "localhost", gives a null address,
    // which is not loopback and so is refused here too.
    if (!o.address.isLoopback())
        return fail("--listen needs a loopback address (127.0.0.1, ::1)");
    static const QHash<QString, Mode> modes = {
        {"answer", Mode::Answer}, {"refuse", Mode::Refuse},   {"hang", Mode::Hang},
        {"pieces", Mode::Pieces}, {"reset", Mode::Reset},     {"slow", Mode::Slow},
        {"huge", Mode::Huge},     {"nothing", Mode::Nothing}, {"echo", Mode::Echo},
        {"keep", Mode::Keep},     {"cut", Mode::Cut}};
    // Checked first because value() gives a default-constructed Mode for an unknown key, and that
    // is Mode::Answer: a mistyped mode would pass unnoticed.
    if (!modes.contains(p.value(mode)))
        return fail("--mode needs one of "
                    "answer|refuse|hang|pieces|reset|slow|huge|nothing|echo|keep|cut");
    o.mode = modes.value(p.value(mode));
    o.status = p.value(status).toUtf8();
    o.body = p.value(body).toUtf8();
    o.dumpDir = p.value(dumpDir);
    o.tlsCert = p.value(tlsCert);
    o.tlsKey = p.value(tlsKey);
    if (o.tlsCert.isEmpty() != o.tlsKey.isEmpty())
        return fail("--tls-cert and --tls-key go together");
    o.delayMs = p.value(delay).toInt(&ok);
    if (!ok || o.delayMs < 0)
        return fail("--delay-ms needs a whole number");
    o.bytes = p.value(bytes).toLongLong(&ok);
    if (!ok || o.bytes < 0)
        return fail("--bytes needs a whole number");
    o.count = p.value(count).toInt(&ok);
    if (!ok || o.count < 0)
        return fail("--count needs a whole number");
    o.failFirst = p.value(failFirst).toInt(&ok);
    if (!ok || o.failFirst < 0)
        return fail("--fail-first needs a whole number");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // An unusable command line ends with status 2, while failures to set up the signals or the
    // listener end with 1.
    const auto options = parseOptions(app);
    if (!options)
        return 2;

    // Without this, a write to a pipe or socket whose other end has closed could kill the process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    // The pair must exist before the handlers are installed, as the handler writes to it.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalFds) != 0)
        return 1;
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A signal that arrives before the event loop runs is not lost: its byte waits in the socket,
    // and the notifier fires once exec starts.
    QSocketNotifier stopper(signalFds[1], QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    Backend backend(*options);
    if (!backend.start())
        return 1;
    return app.exec();
}
