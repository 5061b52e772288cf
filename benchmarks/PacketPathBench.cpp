// The packet path on one core: serial reads through processbyte, the split, the form
// fields and the request built and handed to the socket. The platform parts do nothing,
// and the Debug window is hidden, so what is measured is the core's own work.
//
// The device's line rate at 115200 baud is 11520 bytes per second; the path must keep up
// with a thousand times that.

#include "benchmarks/IdleTimer.h"
#include "gateway/AcquisitionCycle.h"
#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "platform/SerialPort.h"
#include "platform/TcpClient.h"
#include "platform/Timer.h"
#include "uplink/Uplink.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace nimbrel;

namespace
{

constexpr double kRequiredMBps = 115200.0 / 10 * 1000 / 1e6;

// The window's own cost of a message (rewriting its text) is the UI's matter and is left
// out; with the Debug window shown the core still builds every text it logs.
class QuietView : public GatewayView
{
public:
    explicit QuietView(bool debugShown) : m_debugShown(debugShown) {}
    void debugMessage(const QString &info) override { benchmark::DoNotOptimize(info.constData()); }
    void setStatus(const QString &text) override { benchmark::DoNotOptimize(text.constData()); }
    void setStartButton(const QString &, bool) override {}
    bool debugWindowVisible() const override { return m_debugShown; }
    void showDebugWindow() override { m_debugShown = true; }

private:
    bool m_debugShown;
};

class IdlePort : public SerialPort
{
public:
    bool setCommPort(const QString &, QString *) override { return true; }
    QString devicePath() const override { return QStringLiteral("/dev/null"); }
    bool setSettings(const QString &, QString *) override { return true; }
    void setSThreshold(int) override {}
    void setRThreshold(int) override {}
    bool portOpen() const override { return m_open; }
    bool setPortOpen(bool open, QString *) override
    {
        m_open = open;
        return true;
    }
    bool output(const QByteArray &, QString *) override { return true; }
    QByteArray input() override { return {}; }

private:
    bool m_open = false;
};

using bench::IdleTimer;

// Takes every request as if the connection came up at once.
class SinkSocket : public TcpClient
{
public:
    void close() override {}
    void connectTo(const QString &, qint32, bool) override { emit connected(); }
    void sendData(const QByteArray &bytes) override { benchmark::DoNotOptimize(bytes.data()); }
    QByteArray getData() override { return {}; }
};

struct Gateway {
    Gateway(int slotCount, bool debugShown) : view(debugShown)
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
        const char *names[] = {"temp", "rh", "pressure", "wind", "battery"};
        for (int i = 0; i < slotCount; ++i) {
            state.slotTable[i].varUsed = VarFlag::fromNumber(1);
            state.slotTable[i].varName = QString::fromLatin1(names[i]);
        }
        cycle.start();
    }

    SettingsTable settings;
    GatewayState state{settings};
    IdlePort port;
    IdleTimer timer1;
    IdleTimer timer2;
    SinkSocket socket;
    QuietView view;
    Uplink uplink{state, socket, view, QStringLiteral("service.test")};
    AcquisitionCycle cycle{state, port, timer1, timer2, uplink, view};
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

// One read per byte, as the serial port hands them over; the packet ends at the CR read.
void BM_PacketPerByteReads(benchmark::State &state)
{
    Gateway gateway(int(state.range(0)), state.range(2) != 0);
    const QByteArray packet = packetOf(int(state.range(0)), int(state.range(1))) + '\r';
    std::vector<QByteArray> reads;
    for (char byte : packet)
        reads.emplace_back(1, byte);
    for (auto _ : state) {
        for (const QByteArray &read : reads)
            gateway.cycle.processbyte(read);
    }
    if (gateway.state.packetCount != qint64(state.iterations()))
        state.SkipWithError("a packet was not accepted");
    setRate(state, packet.size());
}

// The packet in one read, then the end-of-data byte in the next.
void BM_PacketWholeRead(benchmark::State &state)
{
    Gateway gateway(int(state.range(0)), state.range(2) != 0);
    const QByteArray packet = packetOf(int(state.range(0)), int(state.range(1)));
    const QByteArray end(1, '\r');
    for (auto _ : state) {
        gateway.cycle.processbyte(packet);
        gateway.cycle.processbyte(end);
    }
    if (gateway.state.packetCount != qint64(state.iterations()))
        state.SkipWithError("a packet was not accepted");
    setRate(state, packet.size() + 1);
}

// Arguments: enabled slots, characters per value, Debug window shown.
BENCHMARK(BM_PacketPerByteReads)
    ->ArgNames({"slots", "chars", "debug"})
    ->Args({1, 1, 0})
    ->Args({2, 4, 0})
    ->Args({5, 6, 0})
    ->Args({5, 20, 0})
    ->Args({1, 1, 1})
    ->Args({2, 4, 1})
    ->Args({5, 6, 1});
BENCHMARK(BM_PacketWholeRead)
    ->ArgNames({"slots", "chars", "debug"})
    ->Args({2, 4, 0})
    ->Args({5, 6, 0})
    ->Args({5, 20, 0});

// Prints each result, then the slowest rate against the requirement. The requirement is
// judged with the Debug window hidden, where the core's own work is all there is; the
// rows with it shown are for information. With repetitions, medians count.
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
            const bool debugShown = name.find("debug:1") != std::string::npos;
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
        std::printf("\nSlowest with the Debug window shown (information): %.1f MB/s (%s)\n",
                    reporter.shown().rate, reporter.shown().name.c_str());
    if (reporter.hidden().rate >= 0) {
        const bool met = reporter.hidden().rate > kRequiredMBps;
        std::printf("Slowest packet path: %.1f MB/s (%s); required: %.2f MB/s (1000 x 115200 "
                    "baud): %s\n",
                    reporter.hidden().rate, reporter.hidden().name.c_str(), kRequiredMBps,
                    met ? "met" : "NOT MET");
        return met ? 0 : 2;
    }
    return 0;
}
