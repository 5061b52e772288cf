// nimbrel-bench-service: the service program, the floor and the Python baseline doing the
// same job in one run, each against a simulated logger of its own and a local backend of its
// own.
//
// Streaming, in --rounds rounds, the three (and the service with its metrics endpoint on)
// in turn within each round (a different one first each round), so that what the machine
// does meanwhile falls on all alike: the logger
// sends a reading every --period-ms by itself and the program posts each one. After --warm-up
// posts, --packets posts are measured: CPU time per packet from /proc (the scheduler's run
// time of every thread, in ns, and utime + stime as a check), and the latency from the
// logger's end-of-data byte to the request's arrival at the backend. Both times are stamped
// here as the tools' lines come in ("SENT" once the end byte is written, "--- request" once
// the whole request is in). Peak resident memory (VmHWM) is read at the end of each stream.
//
// The floor is nimbrel-bench-floor: the job's system calls in a blocking loop and nothing
// else, the kernel's share that no program doing the job escapes. The same program with
// --event-loop, streamed in each round too, is reported beside it: the job on a non-blocking
// epoll loop, the part of the service's cost that comes with waiting on readiness at all.
//
// Quiet: the service and the baseline at one reading a minute, as a site runs; after the
// first post, the voluntary context switches of every thread over --quiet-s seconds give the
// wake-ups per minute. The service streams once more told to notify systemd (reported).
//
// Metrics: in each round the service streams once more with --metrics, scraped once at the
// start and every --scrape-s seconds; its memory and CPU time per packet are reported beside
// the run without, and its peak memory is held to the same aim.
//
// Steps (--steps): the service and the event-loop floor stream once each under perf, which
// traces their system calls; printed per packet, in order, each call's median time in the
// kernel and the program's median time after it, up to its next call, both on the CPU. Where
// the service's time over the floor goes, step by step (perf's tracing adds about a
// microsecond a call).
//
// Aims: the service's CPU time per packet at most 1.4 times the floor's (1.2 times: the
// moonshot, reported), its median latency at most 1.2 times the floor's, its peak memory at
// most half the baseline's. Exits with 0 when all are met, 1 when one is not, 2 when a run
// failed.
//
//   nimbrel-bench-service [--rounds N] [--packets N] [--period-ms N] [--warm-up N]
//                         [--quiet-s N] [--scrape-s N] [--python PROGRAM] [--service PROGRAM]
//                         [--also PROGRAM] [--steps]

#include "StepTrace.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kStartMs = 15000;

QElapsedTimer g_clock;

// Waits, with the event loop running, until done() or the time is up.
bool waitUntil(const std::function<bool()> &done, qint64 timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer poll;
    poll.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pause(qint64 ms)
{
    (void)waitUntil([] { return false; }, ms);
}

// A child whose output lines (standard output and error together) are stamped as they come.
class Child
{
public:
    using LineHandler = std::function<void(const QByteArray &line, qint64 ns)>;

    Child(const QString &program, const QStringList &arguments, LineHandler onLine,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
        : m_onLine(std::move(onLine))
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            const qint64 now = g_clock.nsecsElapsed();
            m_pending += m_process.readAllStandardOutput();
            for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
                const QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                m_said += line.left(200) + '\n';
                if (m_said.size() > 64 * 1024)
                    m_said = m_said.right(32 * 1024);
                if (m_onLine)
                    m_onLine(line, now);
            }
        });
        m_process.start();
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    // The last lines it wrote, cut short: for a report of what went wrong.
    QByteArray said() const { return m_said.right(2000); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
    LineHandler m_onLine;
    QByteArray m_pending;
    QByteArray m_said;
};

QByteArray readProc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// utime + stime of the whole process, in seconds.
std::optional<double> cpuSeconds(qint64 pid)
{
    const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After the command's ")": state is field 3, utime 14 and stime 15.
    const QByteArrayList fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    const double ticks = double(fields.at(11).toLongLong() + fields.at(12).toLongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The scheduler's run time of every thread, in seconds: nanoseconds, not clock ticks.
double runSeconds(qint64 pid)
{
    qint64 ns = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ns += readProc(tasks.filePath(task) + QStringLiteral("/schedstat"))
                  .split(' ')
                  .value(0)
                  .toLongLong();
    return double(ns) / 1e9;
}

std::optional<qint64> statusField(const QString &path, const QByteArray &field)
{
    for (const QByteArray &line : readProc(path).split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return std::nullopt;
}

std::optional<qint64> peakResidentBytes(qint64 pid)
{
    const auto kib = statusField(QStringLiteral("/proc/%1/status").arg(pid), "VmHWM");
    return kib ? std::optional<qint64>(*kib * 1024) : std::nullopt;
}

qint64 voluntarySwitches(qint64 pid)
{
    qint64 sum = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sum +=
            statusField(tasks.filePath(task) + QStringLiteral("/status"), "voluntary_ctxt_switches")
                .value_or(0);
    return sum;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
    return values.at(std::clamp<std::size_t>(rank, 1, values.size()) - 1);
}

struct Options {
    int rounds = 3;
    int packets = 200;
    int periodMs = 50;
    int warmUp = 10;
    int quietS = 10;
    int scrapeMs = 15000;
    QString python;
};

// One of the two programs that do the job, and how it is told to.
struct Subject {
    // Sets up its files in dir and gives its command line; intervalMinutes 0: post what the
    // logger streams.
    std::function<QStringList(const QString &dir, const QString &device, quint16 backendPort,
                              int intervalMinutes)>
        command;
    QString program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A line of its output that says a post was accepted.
    QByteArray acceptedLine;
    // Above 0: the service's metrics endpoint is scraped this often, and once at the start.
    int scrapeEveryMs = 0;
};

// One program's figures, summed over its streams.
struct Figures {
    double peakMiB = 0;
    // At the end of the last stream: the process's own pages, and those of the files it
    // maps (libraries, shared with other programs that map them).
    double anonymousMiB = NAN;
    double fileMiB = NAN;
    double cpuSeconds = 0;
    double runSeconds = 0;
    int packets = 0;
    double wakeUpsPerMinute = NAN;
    std::vector<double> latencies;
    int unmatched = 0;
    int scrapes = 0;

    double cpuMsPerPacket() const { return cpuSeconds * 1000.0 / packets; }
    double runMsPerPacket() const { return runSeconds * 1000.0 / packets; }
    double latencyMedianMs() const { return percentile(latencies, 50); }
    double latency95Ms() const { return percentile(latencies, 95); }
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

// A simulated logger and a local backend for one program.
struct Bench {
    std::vector<qint64> sent;     // when each end-of-data byte had been written
    std::vector<qint64> arrivals; // when each request had come in whole
    quint16 port = 0;
    bool device = false;
    std::unique_ptr<Child> logger;
    std::unique_ptr<Child> backend;

    bool start(const QString &link, const QStringList &loggerMode)
    {
        logger = std::make_unique<Child>(
            QStringLiteral(NIMBREL_TOOLS_DIR "/nimbrel-simlogger"),
            QStringList{QStringLiteral("--link"), link, QStringLiteral("--values"),
                        QStringLiteral("27.8,45.0"), QStringLiteral("--trigger"),
                        QStringLiteral("33"), QStringLiteral("--end"), QStringLiteral("13")} +
                loggerMode,
            [this](const QByteArray &line, qint64 ns) {
                if (line.startsWith("SENT "))
                    sent.push_back(ns);
                else if (line.startsWith("DEVICE "))
                    device = true;
            });
        backend = std::make_unique<Child>(QStringLiteral(NIMBREL_TOOLS_DIR "/nimbrel-backend"),
                                          QStringList{}, [this](const QByteArray &line, qint64 ns) {
                                              if (line.startsWith("--- request "))
                                                  arrivals.push_back(ns);
                                              else if (line.startsWith("LISTENING "))
                                                  port = quint16(line.mid(10).toUInt());
                                          });
        return waitUntil([this] { return device && port != 0; }, kStartMs);
    }
};

void fail(const char *what, const Child *child = nullptr)
{
    std::fprintf(stderr, "nimbrel-bench-service: %s\n", what);
    if (child)
        std::fprintf(stderr, "last output:\n%s\n", child->said().constData());
}

// One GET /metrics on a connection of its own; whether a whole 200 reply came.
bool scrapeMetrics(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray reply;
    const QByteArray request = "GET /metrics HTTP/1.0\r\n\r\n";
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
            ssize_t(request.size())) {
        char buf[16384];
        // HTTP/1.0: the reply ends when the service closes.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, n);
    }
    if (fd >= 0)
        ::close(fd);
    return reply.startsWith("HTTP/1.0 200 OK\r\n") && reply.endsWith('\n');
}

// perf recording the system calls of a process, from its start to stop().
class SyscallTrace
{
public:
    SyscallTrace(qint64 pid, const QString &file) : m_file(file)
    {
        m_perf.setProgram(QStringLiteral("perf"));
        m_perf.setArguments({QStringLiteral("record"), QStringLiteral("-q"),
                             QStringLiteral("--switch-events"), QStringLiteral("-e"),
                             QStringLiteral("raw_syscalls:sys_enter"), QStringLiteral("-e"),
                             QStringLiteral("raw_syscalls:sys_exit"), QStringLiteral("-p"),
                             QString::number(pid), QStringLiteral("-o"), file});
        m_perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_perf.start();
    }
    ~SyscallTrace()
    {
        if (m_perf.state() != QProcess::NotRunning) {
            m_perf.kill();
            m_perf.waitForFinished(3000);
        }
    }
    SyscallTrace(const SyscallTrace &) = delete;
    SyscallTrace &operator=(const SyscallTrace &) = delete;

    bool started() { return m_perf.waitForStarted(kStartMs); }

    // perf writes its file on SIGINT; the calls read back from it.
    std::optional<std::vector<nimbrel::bench::TracedCall>> stop()
    {
        if (m_perf.state() != QProcess::Running)
            return std::nullopt;
        // It writes its file, then ends by SIGINT again: how it ends says nothing, its file
        // does.
        ::kill(pid_t(m_perf.processId()), SIGINT);
        if (!m_perf.waitForFinished(30000))
            return std::nullopt;
        QProcess script;
        script.start(QStringLiteral("perf"),
                     {QStringLiteral("script"), QStringLiteral("-i"), m_file,
                      QStringLiteral("--show-switch-events"), QStringLiteral("-F"),
                      QStringLiteral("time,event,trace")});
        if (!script.waitForFinished(120000) || script.exitCode() != 0)
            return std::nullopt;
        return nimbrel::bench::parseSyscallTrace(script.readAllStandardOutput());
    }

private:
    QProcess m_perf;
    QString m_file;
};

// One stream: memory, CPU time per packet and latency, added to figures; with trace, the
// measured packets' system calls too.
bool stream(const Subject &subject, const Options &o, Figures *figures,
            std::vector<nimbrel::bench::TracedCall> *trace = nullptr)
{
    QTemporaryDir dir;
    Bench bench;
    if (!bench.start(dir.filePath(QStringLiteral("tty")),
                     {QStringLiteral("--mode"), QStringLiteral("stream"),
                      QStringLiteral("--delay-ms"), QString::number(o.periodMs)})) {
        fail("the simulated logger or the backend did not start");
        return false;
    }
    QStringList arguments =
        subject.command(dir.path(), dir.filePath(QStringLiteral("tty")), bench.port, 0);
    quint16 metricsPort = 0;
    Child::LineHandler onLine;
    if (subject.scrapeEveryMs > 0) {
        arguments << QStringLiteral("--metrics") << QStringLiteral("0");
        onLine = [&metricsPort](const QByteArray &line, qint64) {
            const QByteArray said = "Metrics at http://127.0.0.1:";
            const qsizetype at = line.indexOf(said);
            if (at >= 0)
                metricsPort = quint16(line.mid(at + said.size()).split('/').value(0).toUInt());
        };
    }
    Child program(subject.program, arguments, onLine, subject.environment);
    const qint64 pid = program.pid();
    QTimer scrapes;
    if (subject.scrapeEveryMs > 0) {
        if (!waitUntil([&] { return metricsPort != 0; }, kStartMs)) {
            fail("the service did not say where its metrics are", &program);
            return false;
        }
        const auto once = [&] {
            if (scrapeMetrics(metricsPort))
                ++figures->scrapes;
        };
        once();
        QObject::connect(&scrapes, &QTimer::timeout, &scrapes, once);
        scrapes.start(subject.scrapeEveryMs);
    }

    const qint64 runMs = qint64(o.warmUp + o.packets) * o.periodMs * 4 + kStartMs;
    if (!waitUntil([&] { return bench.arrivals.size() >= std::size_t(o.warmUp); }, runMs)) {
        fail("no posts during the warm-up", &program);
        return false;
    }
    std::unique_ptr<SyscallTrace> tracing;
    if (trace) {
        tracing = std::make_unique<SyscallTrace>(pid, dir.filePath(QStringLiteral("perf.data")));
        if (!tracing->started()) {
            fail("perf did not start: --steps needs it (Debian's linux-perf), and the right to "
                 "trace (root, or kernel.perf_event_paranoid at -1)");
            return false;
        }
        // perf is attached once it has opened its events; a packet or two for that.
        pause(qint64(o.periodMs) * 4 + 500);
    }
    const auto cpu0 = cpuSeconds(pid);
    const double run0 = runSeconds(pid);
    const std::size_t from = bench.arrivals.size();
    if (!waitUntil([&] { return bench.arrivals.size() >= from + std::size_t(o.packets); }, runMs)) {
        fail("fewer posts than packets", &program);
        return false;
    }
    const auto cpu1 = cpuSeconds(pid);
    const double run1 = runSeconds(pid);
    const auto peak = peakResidentBytes(pid);
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    figures->anonymousMiB = double(statusField(status, "RssAnon").value_or(-1)) * 1024 / kMiB;
    figures->fileMiB = double(statusField(status, "RssFile").value_or(-1)) * 1024 / kMiB;
    const std::size_t to = from + std::size_t(o.packets);
    if (tracing) {
        auto calls = tracing->stop();
        if (!calls || calls->empty()) {
            fail("perf traced no system calls: --steps needs the right to trace (root, or "
                 "kernel.perf_event_paranoid at -1)");
            return false;
        }
        *trace = std::move(*calls);
    }
    program.stop();
    if (!cpu0 || !cpu1 || !peak) {
        fail("cannot read /proc of the program");
        return false;
    }

    figures->peakMiB = std::max(figures->peakMiB, double(*peak) / kMiB);
    figures->cpuSeconds += *cpu1 - *cpu0;
    figures->runSeconds += run1 - run0;
    figures->packets += o.packets;
    // Each request belongs to the latest end byte before it; one that came a whole period or
    // more after it is left out, as it cannot be told from the one before.
    for (std::size_t i = from; i < to; ++i) {
        const qint64 at = bench.arrivals.at(i);
        const auto next = std::upper_bound(bench.sent.begin(), bench.sent.end(), at);
        if (next == bench.sent.begin() || at - *(next - 1) >= qint64(o.periodMs) * 1000000) {
            ++figures->unmatched;
            continue;
        }
        figures->latencies.push_back(double(at - *(next - 1)) / 1e6);
    }
    return true;
}

// Quiet: both programs at one reading a minute, the wake-ups of a spell after the first post.
bool quiet(const std::vector<Subject> &subjects, const Options &o, std::vector<Figures> *figures)
{
    struct Run {
        QTemporaryDir dir;
        Bench bench;
        std::unique_ptr<Child> program;
        bool accepted = false;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Subject &subject : subjects) {
        auto run = std::make_unique<Run>();
        const QString link = run->dir.filePath(QStringLiteral("tty"));
        if (!run->bench.start(link, {QStringLiteral("--mode"), QStringLiteral("answer")})) {
            fail("the simulated logger or the backend did not start");
            return false;
        }
        Run *r = run.get();
        const QByteArray accepted = subject.acceptedLine;
        r->program = std::make_unique<Child>(
            subject.program, subject.command(r->dir.path(), link, r->bench.port, 1),
            [r, accepted](const QByteArray &line, qint64) {
                if (line.contains(accepted))
                    r->accepted = true;
            },
            subject.environment);
        runs.push_back(std::move(run));
    }
    for (const auto &run : runs) {
        if (!waitUntil([&] { return run->accepted && !run->bench.arrivals.empty(); }, kStartMs)) {
            fail("the first post was not accepted", run->program.get());
            return false;
        }
    }
    // The post's connection closes a moment after its reply.
    pause(1000);
    std::vector<qint64> before;
    for (const auto &run : runs)
        before.push_back(voluntarySwitches(run->program->pid()));
    pause(qint64(o.quietS) * 1000);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!runs[i]->program->running()) {
            fail("the program ended during the quiet spell", runs[i]->program.get());
            return false;
        }
        const qint64 switches = voluntarySwitches(runs[i]->program->pid()) - before[i];
        (*figures)[i].wakeUpsPerMinute = double(switches) * 60.0 / o.quietS;
    }
    return true;
}

// A stand-in for systemd's notification socket: bound in dir, read and thrown away.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &dir)
        : m_path(QFile::encodeName(QDir(dir).filePath(QStringLiteral("notify"))))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::size_t(m_path.size()) >= sizeof address.sun_path)
            return;
        std::copy(m_path.begin(), m_path.end(), address.sun_path);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            char buf[4096];
            while (::recv(m_fd, buf, sizeof buf, 0) > 0)
                ++m_messages;
        });
    }
    ~NotifySocket()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool valid() const { return m_notifier != nullptr; }
    QString path() const { return QFile::decodeName(m_path); }
    int messages() const { return m_messages; }

private:
    QByteArray m_path;
    int m_fd = -1;
    int m_messages = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

QString findPython(const QString &given)
{
    QStringList candidates;
    if (!given.isEmpty())
        candidates << given;
    candidates << QStringLiteral("/usr/bin/python3") << QStringLiteral("python3");
    for (const QString &candidate : candidates) {
        const QString program = candidate.contains(QLatin1Char('/'))
                                    ? candidate
                                    : QStandardPaths::findExecutable(candidate);
        if (program.isEmpty())
            continue;
        QProcess check;
        check.start(program, {QStringLiteral("-c"), QStringLiteral("import serial, requests")});
        if (check.waitForFinished(kStartMs) && check.exitStatus() == QProcess::NormalExit &&
            check.exitCode() == 0)
            return program;
    }
    return {};
}

// One program's packet, call by call.
void printSteps(const char *who, const nimbrel::bench::PacketSteps &steps)
{
    std::printf("%s: %d of %d packets made their calls in this order (us)\n", who,
                steps.inThatOrder, steps.packets);
    // On the CPU only: a wait's sleep, or another program run meanwhile, is left out.
    std::printf("  %-14s %22s %22s\n", "", "in kernel", "then own");
    std::printf("  %-14s %10s %11s %10s %11s\n", "call", "median", "mean", "median", "mean");
    nimbrel::bench::PacketStep sum;
    for (const auto &step : steps.steps) {
        std::printf("  %-14s %10.1f %11.1f %10.1f %11.1f\n",
                    nimbrel::bench::syscallName(step.number).constData(), step.kernelUs,
                    step.meanKernelUs, step.userUs, step.meanUserUs);
        sum.kernelUs += step.kernelUs;
        sum.userUs += step.userUs;
        sum.meanKernelUs += step.meanKernelUs;
        sum.meanUserUs += step.meanUserUs;
    }
    std::printf("  %-14s %10.1f %11.1f %10.1f %11.1f\n", "sum", sum.kernelUs, sum.meanKernelUs,
                sum.userUs, sum.meanUserUs);
    std::printf("  %-14s %10s %11.1f %10s %11.1f\n\n", "every packet", "", steps.allKernelUs, "",
                steps.allUserUs);
}

const char *yesNo(bool met)
{
    return met ? "yes" : "NO";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_clock.start();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The service, the floor and the Python baseline in one run: memory, CPU time per "
        "packet, idle wake-ups and latency."));
    parser.addHelpOption();
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Streams per program, taken in turn."),
                                          QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption packetsOption(QStringLiteral("packets"),
                                           QStringLiteral("Packets measured per stream."),
                                           QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption periodOption(QStringLiteral("period-ms"),
                                          QStringLiteral("The logger's stream period."),
                                          QStringLiteral("N"), QStringLiteral("50"));
    const QCommandLineOption warmUpOption(QStringLiteral("warm-up"),
                                          QStringLiteral("Posts before the measured ones."),
                                          QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption quietOption(QStringLiteral("quiet-s"),
                                         QStringLiteral("Length of the quiet spell."),
                                         QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption pythonOption(QStringLiteral("python"),
                                          QStringLiteral("Python with pyserial and requests."),
                                          QStringLiteral("PROGRAM"));
    const QCommandLineOption serviceOption(
        QStringLiteral("service"), QStringLiteral("The service program to measure."),
        QStringLiteral("PROGRAM"), QStringLiteral(NIMBREL_SERVICE_PROGRAM));
    const QCommandLineOption alsoOption(
        QStringLiteral("also"),
        QStringLiteral("Another build of the service, streamed in the same rounds (reported)."),
        QStringLiteral("PROGRAM"));
    const QCommandLineOption scrapeOption(
        QStringLiteral("scrape-s"),
        QStringLiteral("How often the run with the metrics endpoint on is scraped."),
        QStringLiteral("N"), QStringLiteral("15"));
    const QCommandLineOption stepsOption(
        QStringLiteral("steps"),
        QStringLiteral("Instead: the service's and the event-loop floor's system calls traced "
                       "(perf, as root), each call's time and the program's after it."));
    parser.addOptions({roundsOption, packetsOption, periodOption, warmUpOption, quietOption,
                       scrapeOption, pythonOption, serviceOption, alsoOption, stepsOption});
    parser.process(app);
    Options o;
    o.rounds = std::max(1, parser.value(roundsOption).toInt());
    o.packets = std::max(1, parser.value(packetsOption).toInt());
    o.periodMs = std::max(5, parser.value(periodOption).toInt());
    o.warmUp = std::max(1, parser.value(warmUpOption).toInt());
    o.quietS = std::max(1, parser.value(quietOption).toInt());
    o.scrapeMs = std::max(1, parser.value(scrapeOption).toInt()) * 1000;
    const bool steps = parser.isSet(stepsOption);
    o.python = findPython(parser.value(pythonOption));
    if (o.python.isEmpty() && !steps) {
        fail("the baseline needs a python3 with pyserial and requests");
        return 2;
    }

    // Both get the same site: two variables, the same member, feed and password.
    Subject service;
    service.program = parser.value(serviceOption);
    service.acceptedLine = ": 200 OK";
    // Nothing of a desktop or of systemd: its output is time-stamped lines on a pipe, as
    // under a terminal.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                             "NOTIFY_SOCKET", "JOURNAL_STREAM", "CREDENTIALS_DIRECTORY"})
        service.environment.remove(QLatin1String(name));
    service.command = [](const QString &dir, const QString &device, quint16 port,
                         int intervalMinutes) {
        const QString site = QDir(dir).filePath(QStringLiteral("site"));
        QDir().mkpath(site);
        writeFile(QDir(site).filePath(QStringLiteral("nimbrel.ini")),
                  "lab user, MEMBER\r\nsite/t1, FEEDUSER\r\n 1 , V0USED\r\ntemp, V0NAME\r\n"
                  " 1 , V1USED\r\nrh, V1NAME\r\n");
        writeFile(QDir(site).filePath(QStringLiteral("device.ini")),
                  QFile::encodeName(device) + ", PORT\r\n115200, SPEED\r\n" +
                      QByteArray::number(intervalMinutes) +
                      ", INTERVAL\r\n5, TIMEOUT\r\n33, TRIGGER\r\n 44 , DELIMIT\r\n"
                      "13, ENDCODE\r\n");
        writeFile(QDir(dir).filePath(QStringLiteral("password")), "pw\n");
        return QStringList{QStringLiteral("--settings-dir"),
                           site,
                           QStringLiteral("--backend"),
                           QStringLiteral("http://127.0.0.1:%1/backend").arg(port),
                           QStringLiteral("--password-file"),
                           QDir(dir).filePath(QStringLiteral("password"))};
    };

    Subject baseline;
    baseline.program = o.python;
    baseline.acceptedLine = "POSTED 200";
    baseline.command = [](const QString &, const QString &device, quint16 port,
                          int intervalMinutes) {
        return QStringList{QStringLiteral(NIMBREL_BASELINE_SCRIPT),
                           QStringLiteral("--device"),
                           device,
                           QStringLiteral("--baud"),
                           QStringLiteral("115200"),
                           QStringLiteral("--names"),
                           QStringLiteral("temp"),
                           QStringLiteral("rh"),
                           QStringLiteral("--url"),
                           QStringLiteral("http://127.0.0.1:%1/backend").arg(port),
                           QStringLiteral("--user"),
                           QStringLiteral("lab user"),
                           QStringLiteral("--feed"),
                           QStringLiteral("site/t1"),
                           QStringLiteral("--feed-password"),
                           QStringLiteral("pw"),
                           QStringLiteral("--interval"),
                           QString::number(intervalMinutes * 60),
                           QStringLiteral("--timeout"),
                           QStringLiteral("5")};
    };

    if (steps)
        std::printf("steps: the service and the floor on an event loop, %d packets each, one "
                    "every %d ms, their system calls traced\nservice: %s\n\n",
                    o.packets, o.periodMs, qPrintable(service.program));
    else
        std::printf("stream: %d rounds of %d packets measured after %d, one every %d ms; quiet "
                    "spell %d s at one reading a minute\nservice: %s\nbaseline: %s %s\n\n",
                    o.rounds, o.packets, o.warmUp, o.periodMs, o.quietS,
                    qPrintable(service.program), qPrintable(o.python), NIMBREL_BASELINE_SCRIPT);
    std::fflush(stdout);

    // The floor: the job's system calls in a bare loop, streamed as the two are.
    Subject floor;
    floor.program = QStringLiteral(NIMBREL_FLOOR_PROGRAM);
    floor.command = [](const QString &, const QString &device, quint16 port, int) {
        return QStringList{device, QString::number(port)};
    };

    // The service with its metrics endpoint on, scraped as Prometheus does by default.
    Subject scraped = service;
    scraped.scrapeEveryMs = o.scrapeMs;
    // The same floor on an event loop: what waiting on readiness costs any program.
    Subject eventFloor = floor;
    eventFloor.command = [](const QString &, const QString &device, quint16 port, int) {
        return QStringList{QStringLiteral("--event-loop"), device, QString::number(port)};
    };
    if (steps) {
        // A packet from the wait before its first read: the logger writes its values, then
        // the end byte; the post's socket is the one call that each packet makes once.
        constexpr int kCallsBeforeSocket = 4;
        for (const auto &[who, subject] :
             {std::pair{"service", &service}, std::pair{"floor on an event loop", &eventFloor}}) {
            Figures unused;
            std::vector<nimbrel::bench::TracedCall> calls;
            if (!stream(*subject, o, &unused, &calls))
                return 2;
            printSteps(who,
                       nimbrel::bench::medianPacketSteps(calls, SYS_socket, kCallsBeforeSocket));
        }
        return 0;
    }
    std::vector<Subject> subjects = {service, floor, baseline, scraped, eventFloor};
    const QStringList others = parser.values(alsoOption);
    for (const QString &other : others) {
        Subject also = service;
        also.program = other;
        subjects.push_back(also);
    }
    std::vector<Figures> figures(subjects.size());
    // How far the ratio wanders from round to round: the host's state moves it more than
    // most changes to the service do.
    std::vector<double> roundRatios;
    for (int round = 0; round < o.rounds; ++round) {
        const std::vector<Figures> before = figures;
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const std::size_t i = (k + std::size_t(round)) % subjects.size();
            if (!stream(subjects[i], o, &figures[i]))
                return 2;
        }
        const auto runPerPacket = [&](std::size_t i) {
            return (figures[i].runSeconds - before[i].runSeconds) /
                   (figures[i].packets - before[i].packets);
        };
        roundRatios.push_back(runPerPacket(0) / runPerPacket(1));
        std::fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }
    // The service as systemd runs it: told to notify, so it loads libsystemd.
    QTemporaryDir notifyDir;
    NotifySocket notify(notifyDir.path());
    if (!notify.valid()) {
        fail("cannot bind a notification socket");
        return 2;
    }
    Subject notified = service;
    notified.environment.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
    Figures n;
    if (!stream(notified, o, &n))
        return 2;
    if (notify.messages() == 0) {
        fail("the service told the notification socket nothing");
        return 2;
    }
    std::vector<Figures> quietFigures(2);
    if (!quiet({service, baseline}, o, &quietFigures))
        return 2;

    const Figures &s = figures[0];
    const Figures &f = figures[1];
    const Figures &b = figures[2];
    const Figures &m = figures[3];
    const Figures &e = figures[4];
    if (m.scrapes == 0) {
        fail("no scrape of the metrics endpoint was answered");
        return 2;
    }
    const double cpuRatio = s.runMsPerPacket() / f.runMsPerPacket();
    const double latencyRatio = s.latencyMedianMs() / f.latencyMedianMs();
    const bool memoryMet = s.peakMiB <= b.peakMiB / 2 && m.peakMiB <= b.peakMiB / 2;
    const bool cpuMet = cpuRatio <= 1.4;
    const bool moonshotMet = cpuRatio <= 1.2;
    const bool latencyMet = latencyRatio <= 1.2;
    std::printf("%-38s %12s %12s %12s\n", "", "service", "floor", "baseline");
    std::printf("%-38s %8.1f MiB %8.1f MiB %8.1f MiB\n", "peak resident memory (VmHWM)", s.peakMiB,
                f.peakMiB, b.peakMiB);
    std::printf("%-38s %8.1f MiB %8.1f MiB %8.1f MiB\n", "  resident at the end: anonymous",
                s.anonymousMiB, f.anonymousMiB, b.anonymousMiB);
    std::printf("%-38s %8.1f MiB %8.1f MiB %8.1f MiB\n", "  resident at the end: files mapped",
                s.fileMiB, f.fileMiB, b.fileMiB);
    std::printf("%-38s %9.1f us %9.1f us %9.1f us\n", "CPU per packet (scheduler's run time)",
                s.runMsPerPacket() * 1000, f.runMsPerPacket() * 1000, b.runMsPerPacket() * 1000);
    std::printf("%-38s %9.1f us %9.1f us %9.1f us\n", "  the same by utime+stime (10 ms ticks)",
                s.cpuMsPerPacket() * 1000, f.cpuMsPerPacket() * 1000, b.cpuMsPerPacket() * 1000);
    std::printf("%-38s %9.3f ms %9.3f ms %9.3f ms\n", "latency, end byte to request, median",
                s.latencyMedianMs(), f.latencyMedianMs(), b.latencyMedianMs());
    std::printf("%-38s %9.3f ms %9.3f ms %9.3f ms\n", "latency, 95th percentile", s.latency95Ms(),
                f.latency95Ms(), b.latency95Ms());
    std::printf("%-38s %12d %12d %12d\n", "packets timed", int(s.latencies.size()),
                int(f.latencies.size()), int(b.latencies.size()));
    if (s.unmatched || f.unmatched || b.unmatched)
        std::printf("%-38s %12d %12d %12d\n", "  left out: a period or more late", s.unmatched,
                    f.unmatched, b.unmatched);
    std::printf("%-38s %12.1f %12s %12.1f\n", "idle wake-ups per minute",
                quietFigures[0].wakeUpsPerMinute, "", quietFigures[1].wakeUpsPerMinute);
    std::printf("\nthe service told to notify systemd ($NOTIFY_SOCKET set, libsystemd loaded): "
                "%.1f MiB, %.1f us of CPU per packet\n\n",
                n.peakMiB, n.runMsPerPacket() * 1000);
    std::printf("the service with --metrics, scraped every %d s (%d scrapes): %.1f MiB peak "
                "(%s half the baseline's), %.1f us of CPU per packet (endpoint off: %.1f MiB, "
                "%.1f us)\n\n",
                o.scrapeMs / 1000, m.scrapes, m.peakMiB,
                m.peakMiB <= b.peakMiB / 2 ? "at most" : "ABOVE", m.runMsPerPacket() * 1000,
                s.peakMiB, s.runMsPerPacket() * 1000);
    std::printf("the floor on an event loop (non-blocking, an epoll wait per readiness): %.1f us "
                "of CPU per packet (%.2f x the floor's), latency median %.3f ms (%.2f x)\n\n",
                e.runMsPerPacket() * 1000, e.runMsPerPacket() / f.runMsPerPacket(),
                e.latencyMedianMs(), e.latencyMedianMs() / f.latencyMedianMs());
    std::printf("%-52s %6.2f x  %-12s %s\n", "service's CPU per packet over the floor's", cpuRatio,
                "aim 1.4 x", yesNo(cpuMet));
    std::printf("%-52s %6s    %-12s %s\n", "", "", "moonshot 1.2 x", yesNo(moonshotMet));
    std::printf("%-52s", "  the same ratio round by round");
    for (const double r : roundRatios)
        std::printf(" %.2f", r);
    std::printf("\n");
    std::printf("%-52s %6.2f x  %-12s %s\n", "service's median latency over the floor's",
                latencyRatio, "aim 1.2 x", yesNo(latencyMet));
    std::printf("%-52s %6.2f x  %-12s %s\n", "service's peak memory over the baseline's",
                s.peakMiB / b.peakMiB, "aim 0.5 x", yesNo(memoryMet));
    std::printf("%-52s %6.2f x\n", "service's CPU per packet over the baseline's",
                s.runMsPerPacket() / b.runMsPerPacket());
    std::printf("%-52s %6.2f x\n", "service's CPU per packet over the event loop's floor",
                s.runMsPerPacket() / e.runMsPerPacket());
    for (qsizetype k = 0; k < others.size(); ++k) {
        const Figures &a = figures[5 + std::size_t(k)];
        std::printf("\nalso %s: %.1f us of CPU per packet (%.2f x the floor's), latency median "
                    "%.3f ms (%.2f x), 95th %.3f ms, %.1f MiB",
                    qPrintable(others.at(k)), a.runMsPerPacket() * 1000,
                    a.runMsPerPacket() / f.runMsPerPacket(), a.latencyMedianMs(),
                    a.latencyMedianMs() / f.latencyMedianMs(), a.latency95Ms(), a.peakMiB);
    }
    if (!others.isEmpty())
        std::printf("\n");
    std::printf("\nall aims met: %s\n", yesNo(memoryMet && cpuMet && latencyMet));
    return memoryMet && cpuMet && latencyMet ? 0 : 1;
}
