// nimbrel-bench-memory: the gateway's peak resident memory while idle, while 10 MB of
// garbage floods the serial line, while 10^5 messages go to an open Debug window, and
// while 10^5 readings of five variables go to an open Readings window.
//
// Real parts throughout: the simulated logger on a pseudo-terminal, the platform's serial
// port, the acquisition cycle, the Debug and Readings windows (offscreen unless a platform
// is chosen). Each figure is the peak (VmHWM) of its phase alone; the peak is reset between
// phases where the kernel allows it. Exits with 1 when a phase grows more than the allowed
// margin above idle, or when the readings kept grow past the margin once they are full.
//
//   nimbrel-bench-memory [--bytes N] [--messages N] [--readings N] [--margin-mib N]

#include "BuildConfig.h"
#include "benchmarks/IdleTimer.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "platform/CredentialStore.h"
#include "platform/QtSerialPort.h"
#include "platform/TcpClient.h"
#include "platform/Timer.h"
#include "tests/support/GatewayInternals.h"
#include "ui/DebugWindow.h"
#include "ui/ReadingsModel.h"
#include "ui/ReadingsWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/resource.h>

using namespace nimbrel;

namespace
{

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"), when there is one.
std::optional<qint64> procStatus(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return std::nullopt;
}

qint64 peakRss()
{
    if (const auto hwm = procStatus("VmHWM"))
        return *hwm;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Starts a new peak from the memory in use now; false where the kernel cannot.
bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// The parts the cycle drives but that play no part here.
class IdleSocket : public TcpClient
{
public:
    void close() override {}
    void connectTo(const QString &, qint32, bool) override {}
    void sendData(const QByteArray &) override {}
    QByteArray getData() override { return {}; }
};

using bench::IdleTimer;

class IdleStore : public CredentialStore
{
public:
    void write(const QString &, const QString &, const QString &) override {}
    void read(const QString &, const QString &) override {}
};

struct Phase {
    const char *name;
    qint64 peak = 0;
    qint64 rssAfter = 0;
    qint64 millis = 0;
};

void print(const Phase &phase, qint64 idle)
{
    std::printf(
        "%-34s peak %7.1f MiB  (%+6.1f MiB over idle)  resident after %7.1f MiB  %6lld ms\n",
        phase.name, phase.peak / kMiB, (phase.peak - idle) / kMiB, phase.rssAfter / kMiB,
        static_cast<long long>(phase.millis));
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peak memory of the gateway: idle, under a "
                                                    "serial flood, under a Debug window flood."));
    parser.addHelpOption();
    const QCommandLineOption bytesOption(QStringLiteral("bytes"),
                                         QStringLiteral("Garbage sent on the serial line."),
                                         QStringLiteral("N"), QString::number(10 * 1024 * 1024));
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages to the Debug window."),
                                            QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption marginOption(QStringLiteral("margin-mib"),
                                          QStringLiteral("Allowed growth over idle."),
                                          QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption readingsOption(QStringLiteral("readings"),
                                            QStringLiteral("Readings to the Readings window."),
                                            QStringLiteral("N"), QStringLiteral("100000"));
    parser.addOptions({bytesOption, messagesOption, readingsOption, marginOption});
    parser.process(app);
    const qint64 floodBytes = parser.value(bytesOption).toLongLong();
    const int messageCount = parser.value(messagesOption).toInt();
    const int readingCount = parser.value(readingsOption).toInt();
    const double marginMiB = parser.value(marginOption).toDouble();

    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("logger"));
    QProcess logger;
    logger.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logger.start(QStringLiteral(NIMBREL_TOOLS_DIR "/nimbrel-simlogger"),
                 {QStringLiteral("--link"), link, QStringLiteral("--mode"),
                  QStringLiteral("garbage"), QStringLiteral("--bytes"), QString::number(floodBytes),
                  QStringLiteral("--trigger"), QStringLiteral("33"), QStringLiteral("--end"),
                  QStringLiteral("13")});
    if (!logger.waitForStarted(5000) || !logger.waitForReadyRead(5000) ||
        !logger.readLine().startsWith("DEVICE ")) {
        std::fprintf(stderr, "nimbrel-bench-memory: the simulated logger did not start\n");
        return 2;
    }

    DebugWindow window;
    window.show();
    SettingsTable settings;
    settings.setSetting(Setting::ComPort, link);
    settings.setSetting(Setting::PortSpeed, QStringLiteral("115200"));
    settings.setSetting(Setting::Interval, QStringLiteral("1"));
    settings.setSetting(Setting::TimeOut, QStringLiteral("600"));
    // Idle asks with a byte the logger does not answer.
    settings.setSetting(Setting::Trigger, QStringLiteral("34"));
    settings.setSetting(Setting::Delimiter, QStringLiteral(","));
    settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
    GatewayParts parts;
    parts.serialPort = std::make_unique<QtSerialPort>();
    parts.makeSocket = [] { return std::make_unique<IdleSocket>(); };
    parts.timer1 = std::make_unique<IdleTimer>();
    parts.timer2 = std::make_unique<IdleTimer>();
    parts.retryTimer = std::make_unique<IdleTimer>();
    parts.replyTimer = std::make_unique<IdleTimer>();
    parts.store = std::make_unique<IdleStore>();
    Gateway gateway(std::move(parts), settings, dir.path(), QLatin1String(kServiceHost));
    GatewayInternals::View state = GatewayInternals::state(gateway);
    DeviceCycle &cycle = GatewayInternals::cycle(gateway);
    state.slotTable[0].varUsed = VarFlag::fromNumber(1);
    // The Debug window as the main window feeds it.
    QObject::connect(&gateway, &Gateway::debugMessage, &window,
                     [&window](const QString &info) { window.putOnTop(info); });
    qint64 received = 0;
    qsizetype largestBuffer = 0;
    QObject::connect(&GatewayInternals::serialPort(gateway), &SerialPort::dataRead, &window,
                     [&](const QByteArray &bytes) {
                         received += bytes.size();
                         largestBuffer = std::max(largestBuffer, state.dataBuffer.size());
                     });

    // Idle: the cycle running, its request unanswered, the window open with a page of log.
    cycle.start();
    if (!cycle.running()) {
        std::fprintf(stderr, "nimbrel-bench-memory: the cycle did not start\n");
        return 2;
    }
    for (int i = 0; i < 200; ++i)
        window.putOnTop(QStringLiteral("Requesting packet"));
    QElapsedTimer clock;
    const bool peakResets = resetPeak();
    Phase idle{"idle (cycle running, window open)"};
    clock.start();
    QDeadlineTimer settle(500);
    while (!settle.hasExpired())
        app.processEvents(QEventLoop::AllEvents, 50);
    idle.peak = peakRss();
    idle.rssAfter = procStatus("VmRSS").value_or(0);
    idle.millis = clock.elapsed();

    resetPeak();
    Phase flood{"serial flood of garbage"};
    clock.restart();
    cycle.stop();
    settings.setSetting(Setting::Trigger, QStringLiteral("33"));
    cycle.start();
    received = 0;
    // Until the logger has sent it all and nothing more comes for a while.
    QByteArray loggerSaid;
    const QDeadlineTimer floodDeadline(120000);
    qint64 seen = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (!floodDeadline.hasExpired()) {
        app.processEvents(QEventLoop::AllEvents, 50);
        loggerSaid += logger.readAllStandardOutput();
        if (received != seen) {
            seen = received;
            quiet.restart();
        } else if (loggerSaid.contains("\nSENT ") && quiet.elapsed() > 300) {
            break;
        }
    }
    flood.peak = peakRss();
    flood.rssAfter = procStatus("VmRSS").value_or(0);
    flood.millis = clock.elapsed();
    cycle.stop();

    resetPeak();
    Phase debug{"messages to the Debug window"};
    clock.restart();
    const QString post = QStringLiteral(
        "POST /backend HTTP/1.0\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
        "*/*\r\nAccept-Language: en\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\nHost: nimbrel.example.com"
        "\r\nContent-Length: 66\r\nPragma: No-Cache\r\nConnection: Keep -Alive\r\n\r\n"
        "user=lab+user&feed=site%2Ft1&feedpassword=********&temp=27.8&rh=45.0");
    const QString texts[] = {
        QStringLiteral("Requesting packet"), QStringLiteral("27.8,45.0"), post,
        QStringLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOK"),
        QStringLiteral("Disconnected from Server ")};
    // The peak half-way too: a bounded log stops growing once the window is full.
    qint64 halfWayPeak = 0;
    for (int i = 0; i < messageCount; ++i) {
        window.putOnTop(texts[i % 5]);
        if (i % 500 == 0)
            app.processEvents();
        if (i == messageCount / 2)
            halfWayPeak = peakRss();
    }
    app.processEvents();
    debug.peak = peakRss();
    debug.rssAfter = procStatus("VmRSS").value_or(0);
    debug.millis = clock.elapsed();

    // The Readings window over its longest span, so that every reading kept is a point on
    // its plot: five variables, one reading every half second (the 100,000 come in under a
    // day), and every thousandth value of one of them a text. Then as many again, which the
    // bound must take without growing.
    resetPeak();
    Phase readings{"readings to the Readings window"};
    clock.restart();
    ReadingsModel readingsModel;
    auto readingsWindow = std::make_unique<ReadingsWindow>(readingsModel);
    readingsWindow->setSpan(ReadingsWindow::Span::TwentyFourHours);
    readingsWindow->show();
    const QStringList names{QStringLiteral("temp"), QStringLiteral("rh"), QStringLiteral("level"),
                            QStringLiteral("flow"), QStringLiteral("state")};
    const QDateTime firstReading = QDateTime::currentDateTime();
    const auto feedReadings = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const double t = i * 0.5;
            readingsModel.addReading(
                {names,
                 {QString::number(21.5 + 2 * std::sin(t / 600), 'f', 2),
                  QString::number(45 + (i % 17) * 0.1, 'f', 1)
                      .replace(QLatin1Char('.'), QLatin1Char(',')),
                  QString::number(3 + std::fmod(t, 3600) / 100, 'f', 1), QString::number(i % 250),
                  i % 1000 == 0 ? QStringLiteral("RESET") : QString::number(i % 3)},
                 firstReading.addMSecs(qint64(i) * 500)});
            if (i % 500 == 0)
                app.processEvents();
        }
        app.processEvents();
    };
    feedReadings(0, readingCount);
    readings.peak = peakRss();
    readings.rssAfter = procStatus("VmRSS").value_or(0);
    readings.millis = clock.elapsed();
    const qsizetype keptAfterFirst = readingsModel.keptCount();
    feedReadings(readingCount, 2 * readingCount);
    const qint64 readingsFullPeak = peakRss();
    const qint64 readingsRssFull = procStatus("VmRSS").value_or(0);

    logger.terminate();
    logger.waitForFinished(3000);

    std::printf("nimbrel-bench-memory: %lld bytes of garbage, %d messages%s\n",
                static_cast<long long>(floodBytes), messageCount,
                peakResets ? "" : " (peaks not reset between phases: each includes those before)");
    print(idle, idle.peak);
    print(flood, idle.peak);
    print(debug, idle.peak);
    std::printf("%-34s peak %7.1f MiB half-way, so %+.1f MiB over the second half\n", "",
                halfWayPeak / kMiB, (debug.peak - halfWayPeak) / kMiB);
    print(readings, idle.peak);
    std::printf("%-34s %+.1f MiB over the Debug window phase's peak, for %lld readings kept\n", "",
                (readings.peak - debug.peak) / kMiB, static_cast<long long>(keptAfterFirst));
    std::printf("%-34s peak %7.1f MiB after %d more, %lld kept (resident %.1f MiB), so %+.1f MiB\n",
                "", readingsFullPeak / kMiB, readingCount,
                static_cast<long long>(readingsModel.keptCount()), readingsRssFull / kMiB,
                (readingsFullPeak - readings.peak) / kMiB);
    std::printf("serial bytes read %lld, largest dataBuffer %lld bytes, Debug window %lld "
                "characters\n",
                static_cast<long long>(received), static_cast<long long>(largestBuffer),
                static_cast<long long>(window.logText().size()));
    // Only a model that was full before the second readings must not grow.
    const bool readingsFlat = keptAfterFirst < ReadingsModel::kMaxReadings ||
                              (readingsFullPeak - readings.peak) / kMiB <= marginMiB;
    const bool within = (flood.peak - idle.peak) / kMiB <= marginMiB &&
                        (debug.peak - idle.peak) / kMiB <= marginMiB && readingsFlat &&
                        received >= floodBytes;
    if (received < floodBytes)
        std::printf("the flood did not arrive whole\n");
    if (!readingsFlat)
        std::printf("the readings kept grew once full\n");
    std::printf("%s: within %.0f MiB of idle\n", within ? "ok" : "FAILED", marginMiB);
    return within ? 0 : 1;
}
