// The packet path on one core: serial reads through processbyte, the split, the form
// fields and the request built (with its masked copy for the log) and handed to the socket.
// The platform parts do nothing, so what is measured is the gateway unit's own work.
//
// The slowest case is printed as a multiple of the line rate at 115200 baud (11520 bytes a
// second), for information: a packet comes every few minutes, and the per-packet cost that
// matters is the service's against the job's own system calls (nimbrel-bench-service).

#include "benchmarks/IdleTimer.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "platform/CredentialStore.h"
#include "platform/SerialPort.h"
#include "platform/TcpClient.h"
#include "platform/Timer.h"
#include "tests/support/GatewayInternals.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace nimbrel;

namespace
{

constexpr double kLineRateMBps = 115200.0 / 10 / 1e6;

class IdlePort : public SerialPort
{
public:
    bool setCommPort(const QString &, QString *) override { return true; }
    QString devicePath() const override { return QStringLiteral("/dev/null"); }
    bool setSpeed(qint32, QString *) override { return true; }
    bool portOpen() const override { return m_open; }
    bool setPortOpen(bool open, QString *) override
    {
        m_open = open;
        return true;
    }
    bool output(const QByteArray &, QString *) override { return true; }

private:
    bool m_open = false;
};

using bench::IdleTimer;

// Takes every request as if the connection came up at once, and answers it as a backend
// does: a status line, then the close.
class SinkSocket : public TcpClient
{
public:
    void close() override {}
    void connectTo(const QString &, qint32, bool) override { emit connected(); }
    void sendData(const QByteArray &bytes) override
    {
        benchmark::DoNotOptimize(bytes.data());
        emit dataArrival(m_reply.size());
        emit closed();
    }
    QByteArray getData() override { return m_reply; }

private:
    const QByteArray m_reply = QByteArrayLiteral("HTTP/1.0 200 OK\r\n");
};

class NoStore : public CredentialStore
{
public:
    void write(const QString &, const QString &, const QString &) override {}
    void read(const QString &, const QString &) override {}
};

// The gateway unit on idle parts. With a listener, every log line and status is taken as a
// window would take it (its own cost of showing them is the UI's matter and left out).
struct Bench {
    Bench(int slotCount, bool listened)
    {
        settings.setSetting(Setting::BackendLocation, QStringLiteral("http://backend.test/in"));
        settings.setSetting(Setting::MemberSignIn, QStringLiteral("lab user"));
        settings.setSetting(Setting::FeedPath, QStringLiteral("site/t1"));
        settings.setSetting(Setting::FeedPassword, QStringLiteral("s3cret pass"));
        settings.setSetting(Setting::ComPort, QStringLiteral("/dev/null"));
        settings.setSetting(Setting::PortSpeed, QStringLiteral("115200"));
        settings.setSetting(Setting::Interval, QStringLiteral("1"));
        settings.setSetting(Setting::TimeOut, QStringLiteral("2.5"));
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        settings.setSetting(Setting::Delimiter, QStringLiteral(","));
        settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
        GatewayParts parts;
        parts.serialPort = std::make_unique<IdlePort>();
        parts.makeSocket = [] { return std::make_unique<SinkSocket>(); };
        parts.timer1 = std::make_unique<IdleTimer>();
        parts.timer2 = std::make_unique<IdleTimer>();
        parts.retryTimer = std::make_unique<IdleTimer>();
        parts.replyTimer = std::make_unique<IdleTimer>();
        parts.store = std::make_unique<NoStore>();
        gateway = std::make_unique<Gateway>(std::move(parts), settings, QString(),
                                            QStringLiteral("service.test"));
        const char *names[] = {"temp", "rh", "pressure", "wind", "battery"};
        for (int i = 0; i < slotCount; ++i) {
            GatewayInternals::state(*gateway).slotTable[i].varUsed = VarFlag::fromNumber(1);
            GatewayInternals::state(*gateway).slotTable[i].varName = QString::fromLatin1(names[i]);
        }
        if (listened)
            QObject::connect(gateway.get(), &Gateway::debugMessage, gateway.get(),
                             [](const QString &info) { benchmark::DoNotOptimize(info.data()); });
        gateway->start();
    }
    Framer &framer() { return GatewayInternals::framer(*gateway); }
    qint64 packets() const { return gateway->statistics().savedSinceStart; }

    SettingsTable settings;
    std::unique_ptr<Gateway> gateway;
};

QByteArray packetOf(int slotCount, int valueLength)
{
    QByteArray packet;
    for (int i = 0; i < slotCount; ++i) {
        if (i > 0)
            packet += ',';
        QByteArray value = QByteArray::number(1000 + 137 * i) + '.';
        while (value.size() < valueLength)
            value += char('0' + value.size() % 10);
        packet += value;
    }
    return packet;
}

void setRate(benchmark::State &state, qint64 bytesPerIteration)
{
    const qint64 bytes = qint64(state.iterations()) * bytesPerIteration;
    state.SetBytesProcessed(bytes);
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One read per byte, the worst a driver can do; the packet ends at the CR.
void BM_PacketPerByteReads(benchmark::State &state)
{
    Bench bench(int(state.range(0)), state.range(2) != 0);
    const QByteArray packet = packetOf(int(state.range(0)), int(state.range(1))) + '\r';
    std::vector<QByteArray> reads;
    for (char byte : packet)
        reads.emplace_back(1, byte);
    for (auto _ : state) {
        for (const QByteArray &read : reads)
            bench.framer().processbyte(read);
    }
    if (bench.packets() != qint64(state.iterations()))
        state.SkipWithError("a packet was not accepted");
    setRate(state, packet.size());
}

// The packet and its end-of-data byte in one read, as a device that writes its answer at
// once delivers it.
void BM_PacketInOneRead(benchmark::State &state)
{
    Bench bench(int(state.range(0)), state.range(2) != 0);
    const QByteArray packet = packetOf(int(state.range(0)), int(state.range(1))) + '\r';
    for (auto _ : state)
        bench.framer().processbyte(packet);
    if (bench.packets() != qint64(state.iterations()))
        state.SkipWithError("a packet was not accepted");
    setRate(state, packet.size());
}

// A stream of packets cut into reads of 1 to 64 bytes, whatever their bounds: 64 packets
// per iteration.
void BM_StreamInMixedReads(benchmark::State &state)
{
    constexpr int kPackets = 64;
    Bench bench(int(state.range(0)), state.range(2) != 0);
    const QByteArray packet = packetOf(int(state.range(0)), int(state.range(1))) + '\r';
    const QByteArray stream = packet.repeated(kPackets);
    std::vector<QByteArray> reads;
    quint32 seed = 12345;
    for (qsizetype at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype size = std::min<qsizetype>(1 + (seed >> 16) % 64, stream.size() - at);
        reads.push_back(stream.mid(at, size));
        at += size;
    }
    for (auto _ : state) {
        for (const QByteArray &read : reads)
            bench.framer().processbyte(read);
    }
    if (bench.packets() != qint64(state.iterations()) * kPackets)
        state.SkipWithError("a packet was not accepted");
    setRate(state, stream.size());
}

// Arguments: enabled slots, characters per value, a listener on the log.
BENCHMARK(BM_PacketPerByteReads)
    ->ArgNames({"slots", "chars", "log"})
    ->Args({1, 1, 0})
    ->Args({2, 4, 0})
    ->Args({5, 6, 0})
    ->Args({5, 20, 0})
    ->Args({1, 1, 1})
    ->Args({2, 4, 1});
BENCHMARK(BM_PacketInOneRead)
    ->ArgNames({"slots", "chars", "log"})
    ->Args({1, 1, 0})
    ->Args({2, 4, 0})
    ->Args({5, 20, 0})
    ->Args({2, 4, 1});
BENCHMARK(BM_StreamInMixedReads)
    ->ArgNames({"slots", "chars", "log"})
    ->Args({1, 1, 0})
    ->Args({2, 4, 0})
    ->Args({5, 20, 0})
    ->Args({2, 4, 1});

// Prints each result, then the slowest rate against the requirement. The requirement is
// judged without a listener, where the unit's own work is all there is; the rows with one
// are for information. With repetitions, medians count.
class RateReporter : public benchmark::ConsoleReporter
{
public:
    RateReporter()
        : ConsoleReporter(isatty(fileno(stdout)) ? OutputOptions(OO_Tabular | OO_Color)
                                                 : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const auto it = run.counters.find("MB/s");
            if (run.error_occurred || it == run.counters.end() || !(median || single))
                continue;
            const std::string name = run.benchmark_name();
            const bool debugShown = name.find("log:1") != std::string::npos;
            Slowest &slowest = debugShown ? m_shown : m_hidden;
            if (slowest.rate < 0 || it->second.value < slowest.rate)
                slowest = {it->second.value, name};
        }
    }

    struct Slowest {
        double rate = -1;
        std::string name;
    };
    const Slowest &hidden() const { return m_hidden; }
    const Slowest &shown() const { return m_shown; }

private:
    Slowest m_hidden;
    Slowest m_shown;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.shown().rate >= 0)
        std::printf("\nSlowest with a listener on the log (information): %.1f MB/s (%s)\n",
                    reporter.shown().rate, reporter.shown().name.c_str());
    if (reporter.hidden().rate >= 0)
        std::printf("Slowest packet path: %.1f MB/s (%s), %.0f times the line rate of 115200 "
                    "baud\n",
                    reporter.hidden().rate, reporter.hidden().name.c_str(),
                    reporter.hidden().rate / kLineRateMBps);
    return 0;
}
