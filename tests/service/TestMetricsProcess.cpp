// The service's metrics endpoint as a scraper meets it: the real program with --metrics on
// the simulated logger's pseudo-terminal, posting to the local backend; Prometheus' own
// checker and server reading it; hostile and many clients at once while packets stream.

#include "BuildConfig.h"
#include "tests/support/NeedProgram.h"
#include "tests/support/RealGateway.h"
#include "tests/support/ServiceProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nimbrel::test::loggerArguments;
using nimbrel::test::Tool;

namespace
{

// The longest wait for a state that should come soon, such as a tool's first line, a count in the
// metrics or a descriptor being closed. The waits that use it poll and return as soon as the state
// is there, so a passing test seldom takes this long and only a failing one pays the full 15
// seconds.
constexpr int kWaitMs = 15000;
// AddressSanitizer reserves terabytes of address space and slows every step: there the
// memory bound is left to the others, and a post's bound only catches one held up.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr qint64 kPostBoundNs = 500'000'000;
#else
constexpr bool kSanitized = false;
// Half of the load test's 100 ms packet period. If a packet's own post is missing, the next
// packet's post comes about 100 ms later, beyond these 50 ms, so it cannot pass for the missing
// one.
constexpr qint64 kPostBoundNs = 50'000'000;
#endif
// The member, feed and password are distinctive strings that reach the service through its
// settings and its password file. countsThePacketsAndPosts looks for each of them in the metrics
// text, where none may appear.
constexpr char kMember[] = "member-secret-1";
constexpr char kFeed[] = "feed/secret-2";
constexpr char kPassword[] = "password-secret-3";
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// One monotonic clock for both tools' stamps and for the load clients' connection times, so that a
// packet's time and its post's time can be subtracted directly. It is started once in
// initTestCase, and a Stamped made before that would read a clock that is not running.
QElapsedTimer g_clock;

// Writes the whole file or reports failure: each step runs only if the one before it succeeded,
// and a short write counts as a failure. The file ends up readable and writable by its owner only,
// because the password is written through here too.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

// The settings of a site whose logger streams: Interval 0 posts each packet it sends.
bool writeSite(const QString &dir, const QString &device)
{
    // The device path goes through QFile::encodeName, so the service reads the same bytes that the
    // file system uses for the link. A second call for the same directory replaces both files,
    // since mkpath accepts a directory that exists and writeFile truncates.
    return QDir().mkpath(dir) &&
           writeFile(
               QDir(dir).filePath(QStringLiteral("nimbrel.ini")),
               QByteArray(kMember) + ", MEMBER\r\n" + kFeed +
                   ", FEEDUSER\r\n 1 , V0USED\r\ntemp, V0NAME\r\n 1 , V1USED\r\nrh, V1NAME\r\n") &&
           writeFile(QDir(dir).filePath(QStringLiteral("device.ini")),
                     QFile::encodeName(device) +
                         ", PORT\r\n9600, SPEED\r\n0, INTERVAL\r\n5, TIMEOUT\r\n33, TRIGGER\r\n"
                         " 44 , DELIMIT\r\n13, ENDCODE\r\n");
}

// A child whose output lines are stamped as they come: the logger's "SENT" and the
// backend's "--- request" give each post's delay.
class Stamped
{
public:
    // Starts the child at once and reads its output from the readyRead signal. Stamps, port and
    // device therefore change only while this thread runs its event loop, as in QTest::qWait or
    // qWaitFor. A test that blocks for long stamps the waiting lines late.
    Stamped(const QString &program, const QStringList &arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            // The time is taken before the bytes are read and split, so the work on them adds
            // nothing to it. Lines that arrive in one chunk share one stamp.
            const qint64 now = g_clock.nsecsElapsed();
            m_pending += m_process.readAllStandardOutput();
            // Takes whole lines only. A line cut by the pipe, say "SEN" now and "T 4\n" later,
            // stays in m_pending until its newline comes, and is then stamped with the time its
            // end arrived.
            for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
                const QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                if (line.startsWith("SENT ") || line.startsWith("--- request "))
                    stamps.push_back(now);
                else if (line.startsWith("LISTENING "))
                    port = quint16(line.mid(10).toUInt());
                else if (line.startsWith("DEVICE "))
                    device = true;
            }
        });
        m_process.start();
    }
    // Ends the child while the members are still alive, because the output handler uses them and
    // can still run during these waits. The child gets 3 seconds to end on SIGTERM before it is
    // killed, and the last wait collects a killed child.
    ~Stamped()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    Stamped(const Stamped &) = delete;
    Stamped &operator=(const Stamped &) = delete;

    // Nanoseconds on g_clock, one entry for each "SENT" or "--- request" line, in the order they
    // came. The size doubles as the number of packets sent or requests received so far.
    std::vector<qint64> stamps;
    quint16 port = 0;
    bool device = false;

private:
    QProcess m_process;
    QByteArray m_pending;
};

// Starts a logger on the given link and returns it once it has announced its device, so the
// service can open the link straight away. The result is null when that line does not come in
// time, and the child is then ended by the pointer's destructor. With packets at 0 the logger gets
// no --exit-after and no count at which to stop.
std::unique_ptr<Stamped> streamingLogger(const QString &link, int periodMs, int packets = 0)
{
    // The port's open throws away what came before it: the stream waits for the service's
    // trigger at Start, so that every packet counted reaches it.
    QStringList more = {QStringLiteral("--delay-ms"), QString::number(periodMs),
                        QStringLiteral("--stream-from-trigger")};
    if (packets > 0)
        more << QStringLiteral("--exit-after") << QString::number(packets);
    auto logger = std::make_unique<Stamped>(QStringLiteral(NIMBREL_TOOLS_DIR "/nimbrel-simlogger"),
                                            loggerArguments(link, QStringLiteral("stream"), more));
    // The waiting lambda needs a plain pointer, because the unique_ptr is moved out in the same
    // return expression. The condition is evaluated first, so the object is still owned by logger
    // while it is polled.
    Stamped *raw = logger.get();
    return QTest::qWaitFor([raw] { return raw->device; }, kWaitMs) ? std::move(logger) : nullptr;
}

// Starts the local backend and returns it once it has named its port, or null after the time
// limit. Callers keep it in a variable declared before the service, so it is destroyed last and
// the service never loses its backend halfway through a test.
std::unique_ptr<Stamped> backend(const QStringList &arguments = {})
{
    auto server =
        std::make_unique<Stamped>(QStringLiteral(NIMBREL_TOOLS_DIR "/nimbrel-backend"), arguments);
    Stamped *raw = server.get();
    return QTest::qWaitFor([raw] { return raw->port != 0; }, kWaitMs) ? std::move(server) : nullptr;
}

// The service, held to a memory, time and descriptor bound so that a fault fails the test
// and not the machine.
class Service : public ServiceProcess
{
public:
    // The base class is handed prlimit as its program, and the real service comes after the "--"
    // in the arguments. The helper that builds them is static because it runs before the base
    // class is constructed.
    Service(const QString &siteDir, quint16 backendPort, const QString &passwordFile,
            const QStringList &more, const QProcessEnvironment &environment)
        : ServiceProcess(QStringLiteral("prlimit"),
                         arguments(siteDir, backendPort, passwordFile, more), environment)
    {
    }

    // The port its log names, once it has said where the metrics are.
    quint16 metricsPort()
    {
        static const QRegularExpression said(
            QStringLiteral("Metrics at http://127\\.0\\.0\\.1:(\\d+)/metrics\n"));
        QRegularExpressionMatch match;
        (void)QTest::qWaitFor(
            [&] {
                // The whole text is searched again on each poll. The pattern runs to the end of
                // the line, so a port whose digits have only partly arrived is not taken: "...:94"
                // does not match, "...:9464/metrics" with its newline gives 9464.
                match = said.match(QString::fromLocal8Bit(errors()));
                return match.hasMatch() || process().state() == QProcess::NotRunning;
            },
            kWaitMs);
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

private:
    // prlimit runs the program in its own process: the PID is the service's.
    static QStringList arguments(const QString &siteDir, quint16 backendPort,
                                 const QString &passwordFile, const QStringList &more)
    {
        // The descriptor limit of 256 is below the 400 connections that holdsUnderLoad attempts,
        // so the service cannot simply hold them all and must keep to a bound of its own.
        QStringList limits = {QStringLiteral("--cpu=120"), QStringLiteral("--nofile=256")};
        if (!kSanitized)
            limits << QStringLiteral("--as=1073741824");
        // The test's own options come last, after the settings directory, backend and password
        // file that each run needs. An empty list starts the service with no --metrics option,
        // which leaves the choice to NIMBREL_METRICS.
        return limits +
               QStringList{QStringLiteral("--"), QStringLiteral(NIMBREL_SERVICE_PROGRAM),
                           QStringLiteral("--settings-dir"), siteDir, QStringLiteral("--backend"),
                           QStringLiteral("http://127.0.0.1:%1/backend").arg(backendPort),
                           QStringLiteral("--password-file"), passwordFile} +
               more;
    }
};

// A blocking client on a plain socket: what the test sends is exactly what goes out.
class RawClient
{
public:
    // Connects to the loopback address in the constructor. On failure m_fd is -1: connected() is
    // then false, send() fails, and response() returns nothing without waiting.
    explicit RawClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 &&
            ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain failure.
        // Without it SIGPIPE would end the whole test program. A partial send counts as a failure
        // too.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }
    // One whole response (its head and Content-Length bytes), or what came before the
    // server closed or the time ran out.
    QByteArray response(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // The buffer is examined before the socket is read, because one read may bring more
            // than one response. What lies beyond the first stays in m_buffer for the next call.
            const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                static const QRegularExpression length(
                    QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                    QRegularExpression::CaseInsensitiveOption);
                // Two bytes past headEnd are included so that the last header keeps its line end,
                // which the pattern needs when Content-Length comes last. For a head of "HTTP/1.1
                // 200 OK\r\nContent-Length: 5", headEnd is 34 and the total is 34 + 4 + 5 = 43
                // bytes.
                const auto m = length.match(QString::fromLatin1(m_buffer.left(headEnd + 2)));
                const qsizetype total =
                    headEnd + 4 + (m.hasMatch() ? m.captured(1).toLongLong() : 0);
                if (m_buffer.size() >= total) {
                    const QByteArray one = m_buffer.left(total);
                    m_buffer.remove(0, total);
                    return one;
                }
            }
            // The time left shrinks with each round, so a server that sends a byte now and then
            // cannot stretch the limit. On a close or a timeout the bytes so far are handed out
            // and the buffer is emptied. A HEAD answer that names a length ends this way, since
            // its body never comes.
            if (!readSome(int(timeoutMs - clock.elapsed())))
                return std::exchange(m_buffer, {});
        }
    }
    // Whether the server closes the connection within the time, reading what comes first.
    bool closedByServer(int timeoutMs = 2000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            // When reading stops, m_eof tells the two reasons apart: true for a close or a socket
            // error, false when the time ran out or the client never connected. A close already
            // seen by an earlier response() counts at once.
            if (!readSome(int(timeoutMs - clock.elapsed())))
                return m_eof;
        }
        return false;
    }

private:
    // Adds one chunk to m_buffer and returns true, or returns false on timeout, close or error.
    // The poll in front of the blocking recv is what enforces the time limit.
    bool readSome(int timeoutMs)
    {
        if (m_fd < 0 || m_eof || timeoutMs <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[16384];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // A reset is treated like an orderly close, since either way the server has dropped
            // the connection. The flag is never cleared, so later calls return at once.
            m_eof = true;
            return false;
        }
        m_buffer.append(buf, n);
        return true;
    }

    int m_fd = -1;
    bool m_eof = false;
    QByteArray m_buffer;
};

// Empty both for a response whose head never ended and for one without a body. Callers that need
// to tell them apart check the status line first.
QByteArray bodyOf(const QByteArray &response)
{
    const qsizetype end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

// One GET on a connection of its own. The service leaves an HTTP/1.1 connection open, so it is
// this client's destructor that closes it. The result is empty when the connection or the send
// failed, or when nothing was answered.
QByteArray scrape(quint16 port)
{
    RawClient client(port);
    if (!client.connected() || !client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"))
        return {};
    return client.response();
}

// The value of one series in an exposition, or empty.
std::optional<double> sample(const QByteArray &exposition, const QByteArray &series)
{
    for (const QByteArray &line : exposition.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return std::nullopt;
}

// Empty when promtool accepts the text, otherwise the reason. A warning printed with exit code 0
// counts as a complaint, because the endpoint's text is expected to pass without remarks.
QByteArray promtoolSays(const QString &promtool, const QByteArray &exposition)
{
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!check.waitForStarted(kWaitMs))
        return "promtool did not start";
    check.write(exposition);
    // promtool reads standard input to its end, so without this close it would wait for more and
    // the call would run into its time limit.
    check.closeWriteChannel();
    if (!check.waitForFinished(kWaitMs))
        return "promtool did not end";
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    return check.exitCode() == 0 && said.trimmed().isEmpty() ? QByteArray() : said;
}

// Counts the entries under /proc for the process. QDir::System is needed because the links of
// sockets and pipes lead to no real file, and QDir leaves such entries out otherwise. A process
// that has gone gives 0.
int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Lets the system choose a port and gives it back on return, when the QTcpServer is destroyed. The
// number is only a good guess from then on, so a caller must be ready to find it taken. It is 0
// when listening failed.
quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

} // namespace

// Each test, and each data row, runs against a fresh temporary directory that holds the site, the
// logger's link, the password file and the runtime directory. The usual order is backend, logger,
// service and then the clients. Objects declared in that order are torn down in reverse, so the
// service goes before the programs it talks to.
class TestMetricsProcess : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // The caller's environment without the variables that tie a process to a desktop session or to
    // systemd, so a run from a terminal and one under a service manager behave alike.
    // NIMBREL_METRICS is dropped as well, since a value left in the shell would compete with the
    // one a test sets.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NOTIFY_SOCKET",
              "JOURNAL_STREAM", "CREDENTIALS_DIRECTORY", "RUNTIME_DIRECTORY", "NIMBREL_METRICS"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        return env;
    }

    QString passwordFile() const
    {
        const QString file = path(QStringLiteral("feedpassword"));
        // Returns an empty path when the file could not be written, so the service is then started
        // with no usable password file and the test fails on its start.
        return writeFile(file, QByteArray(kPassword) + '\n') ? file : QString();
    }

    // A site of its own, its logger streaming every periodMs, and the service on both.
    struct Instance {
        // Declared before the service so that it is destroyed after it: members go in reverse
        // order, and the service reads the terminal that this logger provides.
        std::unique_ptr<Stamped> logger;
        std::unique_ptr<Service> service;
        quint16 metrics = 0;
    };
    // Returns whatever was started before the first failure. The service exists whenever the
    // logger does, so a test checks logger first and may then use service, for instance to show
    // its errors. A metrics of 0 means that the service never said where it listens.
    Instance startInstance(const QString &name, quint16 backendPort, int periodMs, int packets,
                           const QStringList &more = {QStringLiteral("--metrics"),
                                                      QStringLiteral("0")})
    {
        Instance instance;
        const QString link = path(name + QStringLiteral(".tty"));
        if (!writeSite(path(name), link))
            return instance;
        instance.logger = streamingLogger(link, periodMs, packets);
        if (!instance.logger)
            return instance;
        instance.service =
            std::make_unique<Service>(path(name), backendPort, passwordFile(), more, environment());
        instance.metrics = instance.service->metricsPort();
        return instance;
    }

private slots:
    void initTestCase()
    {
        g_clock.start();
        // The load test holds hundreds of sockets.
        rlimit files{};
        // Raises the soft limit to 2048, or to the hard limit if that is lower, since an ordinary
        // process may not go beyond it. The load test alone holds up to 400 sockets at once.
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2048) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkdir(path(QStringLiteral("run"))));
        // The XDG rules ask for a runtime directory that only its owner can enter, so the mode is
        // set outright and does not depend on the umask.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    void cleanup() { m_dir.reset(); }

    // N packets, the first post refused: exactly N-1 accepted and one client error, and the
    // counts move as the next post is accepted. What it shows passes promtool.
    void countsThePacketsAndPosts()
    {
        // Five packets 400 ms apart, with the first post answered 401. The period matters: the
        // test must scrape while the accepted count stands at exactly 1, before the next post
        // makes it 2.
        NIMBREL_NEED_PROGRAM(promtool, "promtool", "prometheus");
        constexpr int kPackets = 5;
        const auto server =
            backend({QStringLiteral("--fail-first"), QStringLiteral("1"),
                     QStringLiteral("--status"), QStringLiteral("401 Unauthorized")});
        QVERIFY(server);
        Instance site = startInstance(QStringLiteral("site"), server->port, 400, kPackets);
        QVERIFY(site.logger);
        QVERIFY2(site.metrics != 0, site.service->errors());

        QByteArray body;
        // Scrapes until the series has exactly the value. The last response stays in body, so the
        // checks that follow read the same scrape that met the condition, and a failure can show
        // it.
        const auto reaches = [&](const QByteArray &series, double value) {
            return QTest::qWaitFor(
                [&] {
                    body = bodyOf(scrape(site.metrics));
                    return sample(body, series) == value;
                },
                kWaitMs);
        };
        QVERIFY2(reaches("nimbrelgate_posts_accepted_total", 1), body);
        const auto firstAt = sample(body, "nimbrelgate_last_accepted_post_timestamp_seconds");
        QVERIFY2(firstAt, body);
        QVERIFY(qAbs(*firstAt - double(QDateTime::currentSecsSinceEpoch())) < 60);
        QVERIFY2(reaches("nimbrelgate_posts_accepted_total", 2), body);
        // The two posts are about 400 ms apart, so this holds dependably only if the timestamp
        // carries fractions of a second.
        QVERIFY(*sample(body, "nimbrelgate_last_accepted_post_timestamp_seconds") > *firstAt);

        QVERIFY2(reaches("nimbrelgate_packets_total{outcome=\"accepted\"}", kPackets), body);
        // A packet is counted before its post has been answered, so five packets alone do not mean
        // that the post counts are final. Once nothing is pending they no longer move.
        QVERIFY2(reaches("nimbrelgate_posts_pending", 0), body);
        // All 5 packets were accepted and all 5 posts timed, but only 4 posts were accepted. The
        // refused one shows up twice, as a client error and as a reading not retried, while the
        // retry count stays at 0. The zero rows also require those series to be exposed before
        // anything has happened to them.
        const QList<std::pair<QByteArray, double>> expected = {
            {"nimbrelgate_posts_accepted_total", kPackets - 1},
            {"nimbrelgate_post_failures_total{kind=\"client_error\"}", 1},
            {"nimbrelgate_post_failures_total{kind=\"server_error\"}", 0},
            {"nimbrelgate_post_failures_total{kind=\"not_reached\"}", 0},
            {"nimbrelgate_readings_not_posted_total{cause=\"not_retried\"}", 1},
            {"nimbrelgate_readings_not_posted_total{cause=\"replaced\"}", 0},
            {"nimbrelgate_post_retries_total", 0},
            {"nimbrelgate_packets_total{outcome=\"count_mismatch\"}", 0},
            {"nimbrelgate_values_not_numbers_total", 0},
            {"nimbrelgate_post_duration_seconds_count", kPackets},
            {"nimbrelgate_post_duration_seconds_bucket{le=\"+Inf\"}", kPackets},
            {"nimbrelgate_reading{variable=\"temp\"}", 27.8},
            {"nimbrelgate_reading{variable=\"rh\"}", 45},
            {"nimbrelgate_running", 1},
            {"nimbrelgate_interval_seconds", 0},
        };
        for (const auto &[series, value] : expected)
            QVERIFY2(sample(body, series) == value, (series + '\n' + body).constData());
        QVERIFY2(sample(body, "nimbrelgate_last_failure_timestamp_seconds"), body);
        // More than the three standard streams: the listening socket and the logger's terminal are
        // open too.
        QVERIFY2(sample(body, "process_open_fds").value_or(0) > 3, body);
        QVERIFY2(sample(body, "nimbrelgate_build_info{version=\"" NIMBREL_VERSION "\"}") == 1,
                 body);
        const QByteArray said = promtoolSays(promtool, body);
        QVERIFY2(said.isEmpty(), (said + '\n' + body).constData());
        // The feed contains a slash, which is written %2F in a URL, so the encoded form is
        // searched for as well as the plain one.
        for (const char *secret : {kMember, kFeed, kPassword, "member", "feed%2F"})
            QVERIFY2(!body.contains(secret), secret);
    }

    // What HTTP asks, as the endpoint answers it; a connection left open serves again.
    void answersAsHttpAsks_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("alsoHas"); // in the head, or the body
        QTest::addColumn<bool>("keptOpen");

        // Begins with the line end before the header, so the match covers the whole header line
        // and not text in the middle of another one.
        const QByteArray type = QByteArray("\r\nContent-Type: ") + kContentType + "\r\n";
        QTest::newRow("1.1, kept alive") << QByteArray("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")
                                         << QByteArray("HTTP/1.1 200 OK") << type << true;
        QTest::newRow("1.1, close")
            << QByteArray("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK") << QByteArray("\r\nConnection: close\r\n") << false;
        // HTTP/1.0 closes after the answer unless the client asks to keep the connection, the
        // reverse of HTTP/1.1. This row and the next check both sides of that rule, and that the
        // answer names the client's version.
        QTest::newRow("1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n")
                             << QByteArray("HTTP/1.0 200 OK") << type << false;
        QTest::newRow("1.0, keep-alive")
            << QByteArray("GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            << QByteArray("HTTP/1.0 200 OK") << QByteArray("\r\nConnection: keep-alive\r\n")
            << true;
        QTest::newRow("query") << QByteArray("GET /metrics?x=1 HTTP/1.1\r\n\r\n")
                               << QByteArray("HTTP/1.1 200 OK") << type << true;
        QTest::newRow("head") << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n")
                              << QByteArray("HTTP/1.1 200 OK") << type << true;
        QTest::newRow("the start page")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 OK")
            << QByteArray("<a href=\"/metrics\">") << true;
        // The trailing slash makes it another path, so /metrics must be matched exactly once the
        // query has been cut off. A 404 does not cost the client its connection.
        QTest::newRow("404") << QByteArray("GET /metrics/ HTTP/1.1\r\n\r\n")
                             << QByteArray("HTTP/1.1 404 Not Found") << QByteArray() << true;
        QTest::newRow("405") << QByteArray("DELETE /metrics HTTP/1.1\r\n\r\n")
                             << QByteArray("HTTP/1.1 405 Method Not Allowed")
                             << QByteArray("\r\nAllow: GET, HEAD\r\n") << true;
        // The body is left unread, so the connection has to close: if it stayed open, "abc" would
        // be taken for the start of the next request.
        QTest::newRow("405 with a body, never read")
            << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
            << QByteArray("HTTP/1.1 405 Method Not Allowed")
            << QByteArray("\r\nConnection: close\r\n") << false;
        // The head is well formed and properly ended, and only its length is wrong. The connection
        // closes afterwards, as it does for the other requests that are rejected as a whole.
        QTest::newRow("431") << QByteArray("GET /metrics HTTP/1.1\r\nX-Long: ") +
                                    QByteArray(8200, 'a') + "\r\n\r\n"
                             << QByteArray("HTTP/1.1 431 Request Header Fields Too Large")
                             << QByteArray() << false;
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n")
                                  << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray()
                                  << false;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /metrics HTTP/2.0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 505 HTTP Version Not Supported")
                                  << QByteArray() << false;
    }

    void answersAsHttpAsks()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, alsoHas);
        QFETCH(bool, keptOpen);
        const auto server = backend();
        QVERIFY(server);
        Instance site = startInstance(QStringLiteral("site"), server->port, 1000, 0);
        QVERIFY(site.logger);
        QVERIFY2(site.metrics != 0, site.service->errors());

        RawClient client(site.metrics);
        QVERIFY(client.connected());
        QVERIFY(client.send(request));
        // Reads exactly one response, so any surplus bytes the service sends stay in the client's
        // buffer. They would then stand in front of the second answer and fail the status check
        // below.
        const QByteArray response = client.response();
        QVERIFY2(response.startsWith(statusLine + "\r\n"), response.left(300));
        QVERIFY2(response.contains(alsoHas), response.left(300));
        if (request.startsWith("HEAD "))
            QCOMPARE(bodyOf(response), QByteArray());
        if (!keptOpen) {
            QVERIFY(client.closedByServer());
            return;
        }
        // The second request uses the same socket, which shows that the first was consumed
        // completely, its query or unusual method included.
        QVERIFY(client.send("GET /metrics HTTP/1.1\r\n\r\n"));
        const QByteArray again = client.response();
        QVERIFY2(again.startsWith("HTTP/1.1 200 OK\r\n"), again.left(300));
        QVERIFY(bodyOf(again).contains("nimbrelgate_posts_accepted_total "));
    }

    // A stop with clients still connected, one served and one half-way through its head,
    // ends the program cleanly.
    void stopsWithClientsConnected()
    {
        const auto server = backend();
        QVERIFY(server);
        Instance site = startInstance(QStringLiteral("site"), server->port, 300, 0);
        QVERIFY(site.logger);
        QVERIFY2(site.metrics != 0, site.service->errors());
        // An HTTP/1.1 client that has had its answer: the service keeps this connection open and
        // idle, which is the state the stop has to deal with.
        RawClient served(site.metrics);
        QVERIFY(served.send("GET /metrics HTTP/1.1\r\n\r\n"));
        QVERIFY(served.response().startsWith("HTTP/1.1 200 OK"));
        RawClient halfWay(site.metrics);
        QVERIFY(halfWay.send("GET /metr"));
        // Gives the service time to read the unfinished head, so that the signal finds it holding
        // a partial request and not merely unread bytes in the socket.
        QTest::qWait(100);

        QVERIFY(::kill(pid_t(site.service->pid()), SIGTERM) == 0);
        // The exit status is the real check of a clean stop, since a crash would close the sockets
        // too. The two closedByServer calls then confirm that nothing keeps the connections alive.
        QCOMPARE(site.service->waitForExit(), 0);
        QVERIFY2(site.service->errors().contains("Stopping on SIGTERM"), site.service->errors());
        QVERIFY(served.closedByServer());
        QVERIFY(halfWay.closedByServer());
    }

    // An address it cannot listen on is a setting refused: status 2, one line, no post.
    void refusesAnAddressItCannotHave_data()
    {
        QTest::addColumn<QStringList>("more");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("said"); // <port>: the port in use

        QTest::newRow("port in use") << QStringList{"--metrics", "<port>"} << ""
                                     << "Not started: cannot serve metrics at "
                                        "http://127.0.0.1:<port>/metrics: ";
        QTest::newRow("port in use, from the variable")
            << QStringList{} << "127.0.0.1:<port>"
            << "Not started: cannot serve metrics at http://127.0.0.1:<port>/metrics: ";
        // A value that cannot be parsed is rejected with a different message from an address that
        // cannot be opened, and the message names its source, the option here and the variable in
        // the next row.
        QTest::newRow("not an address")
            << QStringList{"--metrics", "somewhere:80"} << ""
            << "--metrics 'somewhere:80' is not [ADDRESS:]PORT. See nimbrelgate-service --help.\n";
        QTest::newRow("a bad variable") << QStringList{} << "9x"
                                        << "NIMBREL_METRICS '9x' is not [ADDRESS:]PORT.";
        // The address comes from a block reserved for documentation, so no interface of the test
        // machine should have it and the bind fails.
        QTest::newRow("an address not of this machine")
            << QStringList{"--metrics", "192.0.2.1:9464"} << ""
            << "Not started: cannot serve metrics at http://192.0.2.1:9464/metrics: ";
    }

    void refusesAnAddressItCannotHave()
    {
        QFETCH(QStringList, more);
        QFETCH(QString, variable);
        QFETCH(QString, said);
        // Holds the port until the test returns. Rows with "<port>" get this number in the option,
        // the variable and the expected text, so the service meets a port that is really in use.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(holder.serverPort());
        more.replaceInStrings(QStringLiteral("<port>"), port);
        said.replace(QStringLiteral("<port>"), port);
        const auto server = backend();
        QVERIFY(server);
        const QString link = path(QStringLiteral("site.tty"));
        QVERIFY(writeSite(path(QStringLiteral("site")), link));
        const auto logger = streamingLogger(link, 300);
        QVERIFY(logger);
        QProcessEnvironment env = environment();
        if (!variable.isEmpty())
            env.insert(QStringLiteral("NIMBREL_METRICS"),
                       variable.replace(QStringLiteral("<port>"), port));

        Service service(path(QStringLiteral("site")), server->port, passwordFile(), more, env);
        QCOMPARE(service.waitForExit(), 2);
        const QByteArray errors = service.errors();
        QVERIFY2(errors.contains(said.toUtf8()), errors);
        // The two counts cover both wordings of a refusal, and their sum must be 1: the reason is
        // given once, not repeated by another layer.
        QCOMPARE(errors.count("Not started: ") + errors.count(" is not [ADDRESS:]PORT."), 1);
        // Runs the event loop, so a request that reached the backend late would still be stamped
        // and counted by the next check.
        QTest::qWait(500);
        QCOMPARE(server->stamps.size(), size_t(0));
    }

    // Between scrapes the endpoint wakes nothing: a service at one reading a minute sleeps
    // through a quiet spell after it has been scraped, on a kept-alive connection (closed
    // by the client) and on an HTTP/1.0 one.
    void sleepsBetweenScrapes()
    {
        const auto server = backend();
        QVERIFY(server);
        const QString link = path(QStringLiteral("site.tty"));
        QVERIFY(writeSite(path(QStringLiteral("site")), link));
        // Replaces the device settings from writeSite, which ask for a post of each packet, with
        // an INTERVAL of 1. One reading a minute leaves a gap long enough to measure in.
        QVERIFY(writeFile(QDir(path(QStringLiteral("site"))).filePath(QStringLiteral("device.ini")),
                          QFile::encodeName(link) +
                              ", PORT\r\n9600, SPEED\r\n1, INTERVAL\r\n5, TIMEOUT\r\n33, "
                              "TRIGGER\r\n 44 , DELIMIT\r\n13, ENDCODE\r\n"));
        Tool logger(QStringLiteral("nimbrel-simlogger"), loggerArguments(link));
        QVERIFY(logger.waitForLine("DEVICE "));
        Service service(path(QStringLiteral("site")), server->port, passwordFile(),
                        {QStringLiteral("--metrics"), QStringLiteral("0")}, environment());
        const quint16 port = service.metricsPort();
        QVERIFY2(port != 0, service.errors());
        // The first reading must be through before anything is measured, or its post would land in
        // the quiet spell and wake the service.
        QVERIFY(QTest::qWaitFor([&] { return server->stamps.size() == 1; }, kWaitMs));
        {
            RawClient keptAlive(port);
            QVERIFY(keptAlive.send("GET /metrics HTTP/1.1\r\n\r\n"));
            QVERIFY(keptAlive.response().startsWith("HTTP/1.1 200 OK"));
            RawClient old(port);
            QVERIFY(old.send("GET /metrics HTTP/1.0\r\n\r\n"));
            QVERIFY(old.response().startsWith("HTTP/1.0 200 OK"));
            // The service closes the HTTP/1.0 connection itself, while keptAlive is closed by this
            // side at the end of the block. Both ways of ending are therefore over before the
            // measurement starts.
            QVERIFY(old.closedByServer());
        }
        // The post's connection closes a moment after its reply, and the closed clients
        // are seen to.
        QTest::qWait(1000);
        // Sums the voluntary context switches over all of the service's threads. A thread that
        // wakes and goes back to sleep adds at least one, so an unchanged sum means that nothing
        // ran. The prefix does not match the nonvoluntary line, which counts preemption by other
        // programs, and a thread that ends meanwhile is skipped.
        const auto switches = [&] {
            qint64 sum = 0;
            const QDir tasks(QStringLiteral("/proc/%1/task").arg(service.pid()));
            for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile status(tasks.filePath(task) + QStringLiteral("/status"));
                if (!status.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : status.readAll().split('\n'))
                    if (line.startsWith("voluntary_ctxt_switches:"))
                        sum += line.mid(24).trimmed().toLongLong();
            }
            return sum;
        };
        const qint64 before = switches();
        QTest::qWait(3000);
        // Zero is exact and not a tolerance: one timer ticking each second would already add about
        // three in this spell.
        QCOMPARE(switches() - before, 0);
        QCOMPARE(server->stamps.size(), std::size_t(1));
    }

    // The real Prometheus, scraping two instances each second, tells their counts apart.
    void prometheusReadsTwoInstances()
    {
        NIMBREL_NEED_PROGRAM(prometheus, "prometheus", "prometheus");
        const auto server = backend();
        QVERIFY(server);
        // The instances send 3 and 5 packets, so their totals differ, and swapped or merged counts
        // cannot pass. Both services keep running after their last packet and go on being scraped.
        Instance one = startInstance(QStringLiteral("fridge1"), server->port, 200, 3);
        Instance two = startInstance(QStringLiteral("fridge2"), server->port, 200, 5);
        QVERIFY(one.logger && two.logger);
        QVERIFY2(one.metrics != 0, one.service->errors());
        QVERIFY2(two.metrics != 0, two.service->errors());

        const QString config = path(QStringLiteral("prometheus.yml"));
        QVERIFY(writeFile(config, "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                  "scrape_configs:\n  - job_name: nimbrelgate\n"
                                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                                      QByteArray::number(one.metrics) +
                                      "', '127.0.0.1:" + QByteArray::number(two.metrics) + "']\n"));
        QVERIFY(QDir().mkdir(path(QStringLiteral("tsdb"))));
        // The free port is given back before Prometheus takes it, and another program (a
        // suite running beside this one) may take it first: a Prometheus that ended before
        // it was ready is started again on another port.
        std::unique_ptr<Tool> scraper;
        quint16 web = 0;
        for (int attempt = 0; attempt < 5 && !scraper; ++attempt) {
            web = freePort();
            QVERIFY(web != 0);
            // Passing the full path of prlimit and running Prometheus through it bounds its
            // processor time, so that one that spins is stopped by the system.
            auto started = std::make_unique<Tool>(
                QStandardPaths::findExecutable(QStringLiteral("prlimit")),
                QStringList{QStringLiteral("--cpu=120"), QStringLiteral("--"), prometheus,
                            QStringLiteral("--config.file=") + config,
                            QStringLiteral("--storage.tsdb.path=") + path(QStringLiteral("tsdb")),
                            QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(web)});
            QVERIFY(started->started());
            const auto ready = [web] {
                RawClient client(web);
                // HTTP/1.0 makes the server close after its answer, so response() ends even if no
                // Content-Length is given.
                return client.connected() && client.send("GET /-/ready HTTP/1.0\r\n\r\n") &&
                       client.response().contains(" 200 ");
            };
            // Either outcome ends the wait: Prometheus has exited, as it does when its port is
            // taken, or the port answers as ready. Neither within 60 seconds fails the test
            // without another attempt.
            QVERIFY(QTest::qWaitFor([&] { return started->waitForExit(0) || ready(); }, 60000));
            // Asked again because the ready answer may have come from another program on that
            // port. Only a process that is still running is kept, and otherwise scraper stays
            // empty and the loop tries a new port.
            if (!started->waitForExit(0))
                scraper = std::move(started);
        }
        QVERIFY(scraper);

        // Each instance's accepted posts as Prometheus last scraped them, by port.
        QMap<quint16, double> counts;
        const QMap<quint16, double> expected = {{one.metrics, 3}, {two.metrics, 5}};
        QByteArray last;
        const bool read = QTest::qWaitFor(
            [&] {
                RawClient client(web);
                if (!client.connected() ||
                    !client.send("GET /api/v1/query?query=nimbrelgate_posts_accepted_total "
                                 "HTTP/1.0\r\n\r\n"))
                    return false;
                last = client.response();
                const QJsonArray results = QJsonDocument::fromJson(bodyOf(last))
                                               .object()["data"]
                                               .toObject()["result"]
                                               .toArray();
                counts.clear();
                for (const auto &result : results) {
                    const QString instance =
                        result.toObject()["metric"].toObject()["instance"].toString();
                    counts.insert(quint16(instance.section(QLatin1Char(':'), 1).toUInt()),
                                  result.toObject()["value"].toArray().at(1).toString().toDouble());
                }
                // The maps must be equal, so both instances have to be present with their final
                // counts and no third one may appear. Until then the scrapes taken each second
                // bring the values closer.
                return counts == expected;
            },
            60000);
        QVERIFY2(read, last.constData());
    }

    // Hostile and many clients while packets stream: 200 that connect and send nothing, 200
    // that trickle a head that never ends, then 1,000 scrapes. The posts keep their pace,
    // none is lost, and once the clients are gone the service holds what it held before.
    void holdsUnderLoad()
    {
        constexpr int kPeriodMs = 100;
        // How far a post's line may overtake its packet's line on the way to this process. With
        // the 50 ms bound the window for one packet spans 90 ms, which is less than the 100 ms
        // period.
        constexpr qint64 kLineRaceNs = 40'000'000;
        const auto server = backend();
        QVERIFY(server);
        Instance site = startInstance(QStringLiteral("site"), server->port, kPeriodMs, 0);
        QVERIFY(site.logger);
        QVERIFY2(site.metrics != 0, site.service->errors());
        QVERIFY(QTest::qWaitFor([&] { return server->stamps.size() >= 3; }, kWaitMs));
        // Idle: one scrape served and closed.
        QVERIFY(bodyOf(scrape(site.metrics)).contains("nimbrelgate_posts_accepted_total "));
        // A post's socket comes and goes with each packet: the fewest seen is the idle number.
        int idle = openDescriptors(site.service->pid());
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(20);
            idle = std::min(idle, openDescriptors(site.service->pid()));
        }
        QVERIFY(idle > 0);
        // Packets before this point are left out of the check, since they were sent before the
        // load began.
        const std::size_t sentBefore = site.logger->stamps.size();

        // The clients run on a thread of their own, so that this one stamps the tools'
        // lines as they come.
        struct Load {
            // The only member that both threads touch at the same time, hence atomic. The plain
            // counters are written by the client thread and read here only after join.
            std::atomic<bool> done{false};
            int served = 0;
            int refused = 0;
            int broken = 0;
            int closedInTime = 0;    // clients held, closed 9 to 13 s after connecting
            int closedOutOfTime = 0; // held, and closed later than that or never
            int answered = 0;
        } load;
        const quint16 port = site.metrics;
        std::thread clients([&load, port] {
            struct Held {
                int fd;
                qint64 connectedAt;
                bool trickles;
                int sent = 0;
                bool open = true;
            };
            // Returns a connected socket or -1, and closes the socket itself when the connection
            // fails. An attempt that fails still counts towards the 400.
            const auto connectTo = [port]() {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return -1;
                }
                return fd;
            };
            std::vector<Held> held;
            int attempts = 0;
            // After the request line come 20,000 bytes with no line end. At one byte each 50 ms a
            // client sends about 280 in 14 seconds, so the head never ends and stays small: only a
            // time limit can close it.
            const QByteArray endless = "GET /metrics HTTP/1.1\r\n" + QByteArray(20000, 'X');
            // Trickle a byte each 50 ms per client; note who the service closes, and when.
            QElapsedTimer spell;
            spell.start();
            qint64 lastByte = 0;
            // The spell outlasts the window that is checked. Ten clients a round, with rounds of
            // about 10 ms, put all 400 attempts in the first half second or so, and 13 seconds
            // after the last of them is still within 14.
            while (spell.elapsed() < 14000) {
                // Ten more each round, so that a refusal is seen as it happens.
                for (int i = 0; i < 10 && attempts < 400; ++i, ++attempts) {
                    const int fd = connectTo();
                    // Odd attempts trickle and even ones stay silent, so the two kinds arrive
                    // mixed and compete for the same places.
                    if (fd >= 0)
                        held.push_back({fd, g_clock.elapsed(), attempts % 2 == 1});
                }
                std::vector<pollfd> fds;
                for (const Held &h : held)
                    fds.push_back({h.open ? h.fd : -1, POLLIN, 0});
                ::poll(fds.data(), nfds_t(fds.size()), 10);
                const bool byteDue = spell.elapsed() - lastByte >= 50;
                if (byteDue)
                    lastByte = spell.elapsed();
                for (std::size_t i = 0; i < held.size(); ++i) {
                    Held &h = held[i];
                    if (!h.open)
                        continue;
                    if (fds[i].revents != 0) {
                        char buf[512];
                        const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (n <= 0) {
                            h.open = false;
                            // A close after 5 seconds or less is a refusal and is left uncounted.
                            // One after 9 to 13 seconds is in time, and any other after 5 seconds
                            // counts as out of time.
                            const qint64 after = g_clock.elapsed() - h.connectedAt;
                            // Closed at once: refused at accept. Else held, and closed by
                            // the bound.
                            if (after >= 9000 && after <= 13000)
                                ++load.closedInTime;
                            else if (after > 5000)
                                ++load.closedOutOfTime;
                        } else {
                            ++load.answered; // nothing here asked for an answer
                        }
                        continue;
                    }
                    // The position moves on only when the byte was really taken, so a full socket
                    // buffer just means another try 50 ms later. MSG_DONTWAIT keeps one stuck
                    // client from holding up the others.
                    if (byteDue && h.trickles && h.sent < endless.size() &&
                        ::send(h.fd, endless.constData() + h.sent, 1,
                               MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++h.sent;
                }
            }
            for (Held &h : held) {
                // A client still open after the spell was never closed by the service, which
                // counts as out of time. Every descriptor is closed here, including those the
                // service had already dropped.
                load.closedOutOfTime += h.open ? 1 : 0;
                ::close(h.fd);
            }
            // 1,000 scrapes in a row, each on a new connection.
            for (int i = 0; i < 1000; ++i) {
                const QByteArray response = scrape(port);
                if (response.isEmpty())
                    ++load.refused;
                else if (response.startsWith("HTTP/1.1 200 OK\r\n") &&
                         bodyOf(response).endsWith('\n') &&
                         bodyOf(response).contains("process_start_time_seconds"))
                    ++load.served;
                else
                    ++load.broken;
            }
            load.done = true;
        });
        // Waiting here keeps the event loop running, and with it the stamping of the tools' lines,
        // on which the delays below depend.
        const bool finished = QTest::qWaitFor([&] { return load.done.load(); }, 120000);
        // Comes before the first check, because a failed check returns from the function and
        // destroying a thread that has not been joined ends the program.
        clients.join();
        QVERIFY(finished);

        QCOMPARE(load.broken, 0);
        QCOMPARE(load.refused, 0);
        QCOMPARE(load.served, 1000);
        // At least one client was held and then closed by the time limit, and no more than 16
        // were. The rest of the 400 were refused on arrival, so a flood occupies only a few
        // places.
        QVERIFY2(load.closedInTime > 0 && load.closedInTime <= 16,
                 qPrintable(QString::number(load.closedInTime)));
        QCOMPARE(load.closedOutOfTime, 0);
        QCOMPARE(load.answered, 0);

        // Every packet sent meanwhile posted, within the bound after its end byte (the last
        // may still be on its way). The period is longer than the bound, so each post
        // belongs to one packet only.
        QTest::qWait(500);
        // Both lists are copied with no event loop in between, so they describe the same moment
        // and cannot grow during the comparison.
        const std::vector<qint64> sent = site.logger->stamps;
        const std::vector<qint64> arrived = server->stamps;
        // The 14 second spell alone brings about 140 packets at 100 ms each, so a logger that had
        // stalled would show here.
        QVERIFY(sent.size() > sentBefore + 100);
        int late = 0;
        qint64 worst = 0;
        for (std::size_t i = sentBefore; i + 1 < sent.size(); ++i) {
            // The two tools' lines race to this process: a post's line may come in a moment
            // before its packet's. Posts are a period apart, so the windows never overlap.
            const auto next =
                std::lower_bound(arrived.begin(), arrived.end(), sent[i] - kLineRaceNs);
            // With no later post at all the delay is set just past the bound, so the packet counts
            // as late. A post whose line won the race gives a small negative delay, which passes
            // and leaves worst unchanged.
            const qint64 delay = next == arrived.end() ? kPostBoundNs + 1 : *next - sent[i];
            if (delay > kPostBoundNs) {
                // Ten lines are enough to show a pattern, and the full number appears in the
                // failure message.
                if (late < 10)
                    qInfo("packet %d at %.1f ms: next post %.1f ms later", int(i),
                          double(sent[i]) / 1e6, double(delay) / 1e6);
                ++late;
            } else
                worst = std::max(worst, delay);
        }
        QVERIFY2(late == 0, qPrintable(QStringLiteral("%1 of %2 packets not posted within %3 ms")
                                           .arg(late)
                                           .arg(sent.size() - sentBefore - 1)
                                           .arg(kPostBoundNs / 1000000)));
        qInfo("slowest post: %.1f ms after its packet", double(worst) / 1e6);
        const double accepted =
            sample(bodyOf(scrape(site.metrics)), "nimbrelgate_posts_accepted_total").value_or(-1);
        // The backend stamps a request when it arrives, but the service counts it only after the
        // reply, so the newest one may not be in the total yet.
        QVERIFY(accepted >= double(arrived.size()) - 1);

        QVERIFY2(
            QTest::qWaitFor([&] { return openDescriptors(site.service->pid()) <= idle; }, kWaitMs),
            qPrintable(QStringLiteral("%1 open, %2 when idle")
                           .arg(openDescriptors(site.service->pid()))
                           .arg(idle)));
    }
};

// Runs the tests on a QCoreApplication, which needs no display but still provides the event loop
// that the waits and the QProcess signals depend on.
QTEST_GUILESS_MAIN(TestMetricsProcess)
#include "TestMetricsProcess.moc"
