// nimbrelgate-service: the gateway without a window, for systemd, cron or a terminal. It
// reads the settings files as the window does, never writes them, starts at once and runs
// until SIGTERM or SIGINT (or, with --once, until its one reading is through). SIGHUP reads
// the settings files and the password again.

#include "BuildConfig.h"
#include "gateway/Gateway.h"
#include "gateway/StatusReporter.h"
#ifdef Q_OS_LINUX
#include "platform/EpollEventDispatcher.h"
#endif
#include "platform/FileSystem.h"
#include "platform/InstanceLock.h"
#include "platform/QtTimer.h"
#include "platform/SettingsLocation.h"
#include "platform/SystemdNotify.h"
#include "service/JournalLines.h"
#include "service/MetricsEndpoint.h"
#include "service/PasswordSource.h"
#include "service/ServiceLog.h"
#include "service/ServiceOptions.h"
#include "service/StatusUpdates.h"
#include "settings/Setting.h"
#include "settings/SettingsEvents.h"
#include "settings/SettingsWording.h"
#include "uplink/ParseUrl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace nimbrel;

namespace
{

// The store answers in milliseconds when it works and fails fast when it is missing.
constexpr int kStoreReadTimeoutMs = 5000;
// --once gives its reading this long to reach the service, retries included.
constexpr int kOnceLimitMs = 60000;

enum ExitStatus { kDone = 0, kFailed = 1, kRefused = 2 };

int g_signalPipe[2] = {-1, -1};
// What the signals asked for: the flags keep it when the wake-up bytes no longer fit.
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_reloadAsked = 0;

void onSignal(int signal)
{
    const int savedErrno = errno;
    if (signal == SIGHUP)
        g_reloadAsked = 1;
    else
        g_stopSignal = signal;
    // Only an async-signal-safe write here, and one that never waits: a storm of signals
    // filled a blocking socket, and the handler then stopped the thread that empties it.
    const char byte = 0;
    (void)!::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool catchTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A reader of standard error that has gone (a pipe into head, say) is no reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGHUP, &action, nullptr) == 0;
}

void print(FILE *stream, const QString &text)
{
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    if (!bytes.endsWith('\n'))
        std::fputc('\n', stream);
    std::fflush(stream);
}

bool g_signalsCaught = false;

// Before the libraries' own start-up code, which takes milliseconds: a stop that comes at
// any moment of the start must end the program by its own exit, not by the signal's default.
void catchSignalsFirst(int, char **, char **)
{
    g_signalsCaught = catchTerminationSignals();
}

} // namespace

using StartFunction = void (*)(int, char **, char **);
__attribute__((section(".preinit_array"), used)) static const StartFunction g_catchSignalsFirst =
    catchSignalsFirst;

int main(int argc, char *argv[])
{
    const bool signalsCaught = g_signalsCaught;
    // Read before the application exists: whether the credential store is to be asked
    // decides which event loop the application gets.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const ServiceCommandLine command =
        parseServiceCommandLine(arguments, defaultBackendLocation(),
                                qEnvironmentVariableIsSet("NIMBREL_METRICS")
                                    ? std::optional(qEnvironmentVariable("NIMBREL_METRICS"))
                                    : std::nullopt);
    if (command.action == ServiceCommandLine::Action::Exit) {
        print(stdout, command.output);
        // In the journal an unmarked line is informational: a refusal carries its priority.
        if (!command.error.isEmpty() && ServiceLog::isJournalStream(STDERR_FILENO))
            ServiceLog().write(command.error, Severity::Failure);
        else
            print(stderr, command.error);
        return command.exitStatus;
    }
    const ServiceOptions &options = command.options;
    const PasswordSource given = PasswordSource::read(options.passwordFile.value_or(QString()));

    // The store's library answers through GLib's event loop. Without it, a loop of our own
    // on epoll: half a MiB less resident than GLib's, and each wake-up costs the descriptor
    // that woke it rather than every one watched.
    const bool ownLoop =
        given.kind != PasswordSource::Kind::None && !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (ownLoop)
        qputenv("QT_NO_GLIB", "1");
#ifdef Q_OS_LINUX
    if (ownLoop) {
        auto dispatcher = std::make_unique<EpollEventDispatcher>();
        if (dispatcher->valid())
            QCoreApplication::setEventDispatcher(dispatcher.release());
    }
#endif
    QCoreApplication app(argc, argv);
    if (ownLoop)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("NimbrelGate"));
    ServiceLog log;
    QtTimer statusTimer;
    // A backend's reply phrase may echo the password, and systemctl status shows anyone.
    StatusUpdates statusUpdates([&log](const QString &text) { notifyStatus(log.shown(text)); },
                                statusTimer, [] { return QDeadlineTimer::current().deadline(); },
                                systemdNotifyAsked());

    // An installed program's folder is the system's: its settings are named, never guessed.
    if (!options.settingsDir && isInstalledProgramDirectory(fs::executableDir())) {
        log.write(QStringLiteral("Not started: an installed nimbrelgate-service needs "
                                 "--settings-dir"),
                  Severity::Failure);
        return kRefused;
    }
    const QString directory =
        QDir(options.settingsDir.value_or(defaultSettingsDirectory())).absolutePath();
    log.write(QStringLiteral("Settings folder: ") + directory, Severity::Info);
    if (const QString problem = settingsFolderProblem(directory); !problem.isEmpty()) {
        log.write(QStringLiteral("Not started: ") + problem, Severity::Failure);
        return kRefused;
    }

    // Said now, not as a give-up of every reading later.
    if (options.backend) {
        const BackendAddress backend = parseBackendLocation(*options.backend);
        if (const QString problem = backend.problem(); !problem.isEmpty()) {
            const QString text =
                QStringLiteral("Not started: --backend \"%1\" %2").arg(backend.location, problem);
            log.write(text, Severity::Failure);
            statusUpdates.set(text);
            return kRefused;
        }
    }

    InstanceLockRefusal refusal;
    const std::unique_ptr<InstanceLock> lock = InstanceLock::acquire(directory, &refusal);
    if (!lock) {
        log.write(refusal.kind == InstanceLockRefusal::Kind::Held
                      ? alreadyRunningText(directory, refusal.pid)
                      : QStringLiteral("Not started: ") + refusal.reason,
                  Severity::Failure);
        return kFailed;
    }

    if (given.refused()) {
        log.write(QStringLiteral("Not started: ") + given.refusal, Severity::Failure);
        return kRefused;
    }
    if (!given.warning.isEmpty())
        log.write(given.warning, Severity::Warning);
    if (!signalsCaught) {
        log.write(QStringLiteral("Not started: cannot catch SIGTERM, SIGINT and SIGHUP"),
                  Severity::Failure);
        return kFailed;
    }

    SettingsTable settings;
    if (options.backend)
        settings.setSetting(Setting::BackendLocation, *options.backend);
    Gateway gateway(GatewayParts{}, settings, directory, QLatin1String(kServiceHost));
    StatusReporter reporter(gateway);
    // The journal's levels: the gateway's running account of each packet only with
    // --verbose, at debug; a reading given up is a warning, told before "Stopped" at the end.
    bool stopping = false;
    bool stoppedHeld = false;
    // Not even built without --verbose: the gateway writes no line that nobody hears.
    if (options.verbose)
        QObject::connect(&gateway, &Gateway::debugMessage, &app, [&](const QString &info) {
            if (stopping && info == QLatin1String("Stopped"))
                stoppedHeld = true;
            else
                log.writeDebug(info);
        });
    QObject::connect(&gateway, &Gateway::readingDropped, &app,
                     [&log](const Reading &reading, DropCause cause) {
                         log.write(readingGivenUpText(reading, cause), Severity::Warning);
                     });
    // The one <6> line per packet: what became of it. The counts that follow it repeat it,
    // so they reach the journal only with --verbose; systemd's status has them always.
    QObject::connect(&gateway, &Gateway::readingOutcome, &app,
                     [&log, &gateway](const Reading &reading, const LastOutcome &outcome) {
                         if (outcome.kind == LastOutcome::Kind::Accepted)
                             log.write(readingPostedText(reading, outcome, gateway.variableSlots()),
                                       Severity::Info);
                     });
    QObject::connect(
        &reporter, &StatusReporter::status, &app,
        [&log, &options, &statusUpdates](const QString &text, Severity severity, StatusKind kind) {
            if (kind != StatusKind::Counts)
                log.write(text, severity);
            else if (options.verbose)
                log.writeDebug(text);
            statusUpdates.set(text);
        });
    // The counts go to the journal with --verbose and to systemd when it asks; else they are
    // not even built.
    reporter.setCountsWanted(options.verbose || systemdNotifyAsked());

    // The metrics endpoint takes its port before the gateway starts: a port in use is a
    // setting refused.
    std::unique_ptr<HttpResponder> metrics;
    if (options.metrics) {
        QString why;
        metrics = startMetricsEndpoint(
            [&gateway]() -> const Statistics & { return gateway.statistics(); }, *options.metrics,
            &why);
        if (!metrics) {
            log.write(QStringLiteral("Not started: ") + why, Severity::Failure);
            return kRefused;
        }
        log.write(QStringLiteral("Metrics at ") + metricsLocation(*metrics, *options.metrics),
                  Severity::Info);
    }

    int exitStatus = kDone;
    bool finishing = false;
    const auto finish = [&](int status) {
        if (finishing)
            return;
        finishing = true;
        exitStatus = status;
        statusUpdates.flush();
        notifyStopping();
        // Out of the handler that asked for it: the gateway may be inside its own signal.
        QTimer::singleShot(0, &app, [&] {
            stopping = true;
            gateway.shutDown();
            if (stoppedHeld)
                log.writeDebug(QStringLiteral("Stopped"));
            app.exit(exitStatus);
        });
    };
    // Taken from here on, also while the store is asked: a keyring that waits to be unlocked
    // must not hold up a stop, nor let the gateway start after it.
    bool begun = false;
    bool stopBeforeStart = false;
    // Until the gateway runs there is nothing to reload yet.
    std::function<void()> reload = [] {};
    // --once stopped before its reading was accepted has not done its job.
    const auto stoppedStatus = [&] {
        return options.once && gateway.statistics().savedSinceStart == 0 ? kFailed : kDone;
    };
    QSocketNotifier termination(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, [&] {
        char bytes[256];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        // A stop wins over reloads that came with it; reloads asked together are one.
        const int stopSignal = g_stopSignal;
        g_stopSignal = 0;
        if (stopSignal == 0) {
            if (g_reloadAsked) {
                g_reloadAsked = 0;
                reload();
            }
            return;
        }
        log.write(
            QStringLiteral("Stopping on %1")
                .arg(stopSignal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM")),
            Severity::Info);
        const int stopStatus = stoppedStatus();
        if (begun) {
            finish(stopStatus);
            return;
        }
        stopBeforeStart = true;
        statusUpdates.flush();
        notifyStopping();
        // Leaves every event loop, the store's wait among them.
        QCoreApplication::exit(stopStatus);
    });

    // The password, first found wins: the file, systemd's credential, the store, the
    // settings file. The store is asked only when the first two give none.
    GivenPassword password;
    password.kind = given.kind == PasswordSource::Kind::File ? GivenPassword::Kind::File
                    : given.kind == PasswordSource::Kind::Credentials
                        ? GivenPassword::Kind::Credential
                        : GivenPassword::Kind::Store;
    password.password = given.password;
    if (given.kind == PasswordSource::Kind::None)
        password.stored = gateway.readStoredPassword(kStoreReadTimeoutMs);
    if (stopBeforeStart)
        return stoppedStatus();
    const StoredPassword &stored = password.stored;
    gateway.usePassword(password);
    // A file that is there and cannot be read, or a value refused, would have the service
    // run on settings other than its files say.
    std::optional<LoadProblem> unusable;
    QObject::connect(&gateway, &Gateway::settingsDamaged, &app, [&](const LoadProblem &problem) {
        const bool refusedValue =
            std::any_of(problem.damage.begin(), problem.damage.end(), [](const FileDamage &d) {
                return d.kind == FileDamage::Kind::ControlCharacter;
            });
        if (!unusable && (problem.kind == LoadProblem::Kind::NotRead || refusedValue))
            unusable = problem;
    });
    // The window's first run, but a service has no boxes to show it: a file copied under
    // another name would otherwise show only as a setting Start refuses, or as posts
    // without a sign-in.
    QObject::connect(&gateway, &Gateway::settingsFileNotFound, &app,
                     [&log](SettingsFile file, const QString &path) {
                         log.write(fileNotFoundText(file, path), Severity::Warning);
                     });
    gateway.loadSettings();
    if (unusable) {
        const QString text = QStringLiteral("Not started: ") + loadProblemText(*unusable);
        log.write(text, Severity::Failure);
        statusUpdates.set(text);
        return kRefused;
    }
    if (password.kind == GivenPassword::Kind::Store &&
        stored.status != CredentialStore::ReadStatus::Found &&
        settings.setting(Setting::FeedPassword).isEmpty()) {
        QString why = QStringLiteral("No feed password: none given by --password-file or "
                                     "$CREDENTIALS_DIRECTORY, none in the credential store");
        if (stored.status == CredentialStore::ReadStatus::Failed)
            why += QStringLiteral(" (") + stored.reason + QLatin1Char(')');
        log.write(why + QStringLiteral(" or in nimbrel.ini; posting without one"),
                  Severity::Warning);
    }
    // Whatever a backend or a device echoes, the password reaches no log line.
    log.addSecret(settings.setting(Setting::FeedPassword));
    // A device missing at start is waited for; --once has no time to wait.
    gateway.setOptions(GatewayOptions{options.once, !options.once});
    std::optional<StartRefusal> startRefusal;
    QObject::connect(&gateway, &Gateway::startRefused, &app,
                     [&startRefusal](const StartRefusal &refusal) { startRefusal = refusal; });

    QTimer onceLimit;
    if (options.once) {
        // Its one reading accepted, or given up, or no reading to come.
        QObject::connect(&gateway, &Gateway::statisticsChanged, &app, [&](const Statistics &s) {
            const auto packets = [&s](PacketOutcome o) { return s.packets[size_t(o)]; };
            if (s.savedSinceStart > 0)
                finish(kDone);
            else if (s.notPostedSinceStart > 0 || s.triggersNotSent > 0 ||
                     (s.running && !s.deviceOpen) || packets(PacketOutcome::CountMismatch) > 0 ||
                     packets(PacketOutcome::TooLong) > 0 ||
                     packets(PacketOutcome::DeviceTimeout) > 0)
                finish(kFailed);
        });
        onceLimit.setSingleShot(true);
        onceLimit.setInterval(kOnceLimitMs);
        QObject::connect(&onceLimit, &QTimer::timeout, &app, [&] {
            log.write(QStringLiteral("Not posted within %1 s").arg(kOnceLimitMs / 1000),
                      Severity::Failure);
            finish(kFailed);
        });
    }

    // A stop that came before the loop ran is taken here, before the device is touched.
    QCoreApplication::processEvents();
    if (stopBeforeStart)
        return stoppedStatus();
    begun = true;
    gateway.start();
    if (!gateway.running()) {
        // A device that cannot be opened may open at the next try; settings never mend.
        const bool deviceRefused =
            startRefusal && (startRefusal->kind == StartRefusal::Kind::PortOpen ||
                             startRefusal->kind == StartRefusal::Kind::PortInUse);
        return deviceRefused ? kFailed : kRefused;
    }
    notifyReady();
    // Beats from the event loop itself, so that a loop that hangs is restarted; no timer at
    // all when the unit asks for no watchdog.
    QTimer watchdog;
    if (const int beatMs = watchdogBeatMs(); beatMs > 0) {
        QObject::connect(&watchdog, &QTimer::timeout, &app, notifyWatchdog);
        watchdog.start(beatMs);
    }
    // Reload: both files and the password from where it came, taken all or not at all; the
    // post in flight goes on meanwhile.
    bool reloading = false;
    // A device still lost or waited for stays in view: systemctl status shows only the last text.
    const auto withDevice = [&reporter](const QString &text) {
        const QString device = reporter.deviceText();
        return device.isEmpty() ? text : device + QStringLiteral("; ") + text;
    };
    reload = [&] {
        if (finishing || reloading)
            return;
        reloading = true;
        const auto reloaded = qScopeGuard([&] { reloading = false; });
        const auto keep = [&](const QString &why) {
            const QString text = QStringLiteral("Settings not reloaded: ") + why +
                                 QStringLiteral("; the running settings were kept");
            log.write(text, Severity::Failure);
            statusUpdates.set(withDevice(text));
        };
        GivenPassword again;
        again.kind = password.kind;
        if (given.kind != PasswordSource::Kind::None) {
            const PasswordSource source =
                PasswordSource::read(options.passwordFile.value_or(QString()));
            if (source.refused())
                return keep(source.refusal);
            if (source.kind != given.kind)
                return keep(QStringLiteral("the credential feedpassword is no longer given"));
            if (!source.warning.isEmpty())
                log.write(source.warning, Severity::Warning);
            again.password = source.password;
        } else {
            again.stored = gateway.readStoredPassword(kStoreReadTimeoutMs);
            if (finishing)
                return;
            // A store whose password runs and that fails now would drop it.
            if (again.stored.status == CredentialStore::ReadStatus::Failed &&
                stored.status == CredentialStore::ReadStatus::Found)
                return keep(QStringLiteral("Feed password not read: ") + again.stored.reason);
        }
        const ReloadOutcome outcome = gateway.reloadSettings(again);
        if (!outcome.applied)
            return keep(outcome.reason);
        // What runs now is this answer: the next reload weighs a failure against it.
        password.stored = again.stored;
        log.addSecret(settings.setting(Setting::FeedPassword));
        const QString text = QStringLiteral("Settings reloaded");
        log.write(text, Severity::Info);
        statusUpdates.set(withDevice(text));
    };

    if (options.once)
        onceLimit.start();
    const int loopStatus = app.exec();
    return loopStatus == 0 ? exitStatus : loopStatus;
}
