// nimbrelgate-service: the gateway without a window, for systemd, cron or a terminal. It
// reads the settings files as the window does, never writes them, starts at once and runs
// until SIGTERM or SIGINT (or, with --once, until its one reading is through).

#include "BuildConfig.h"
#include "gateway/Gateway.h"
#include "gateway/StatusReporter.h"
#include "platform/InstanceLock.h"
#include "platform/SettingsLocation.h"
#include "platform/SystemdNotify.h"
#include "service/MetricsEndpoint.h"
#include "service/PasswordSource.h"
#include "service/ServiceLog.h"
#include "service/ServiceOptions.h"
#include "settings/Setting.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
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

void onSignal(int signal)
{
    const char byte = char(signal);
    // Only an async-signal-safe write here; the event loop does the rest.
    (void)!::write(g_signalPipe[1], &byte, 1);
}

bool catchTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A reader of standard error that has gone (a pipe into head, say) is no reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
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

} // namespace

int main(int argc, char *argv[])
{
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
        print(stderr, command.error);
        return command.exitStatus;
    }
    const ServiceOptions &options = command.options;
    const PasswordSource given = PasswordSource::read(options.passwordFile.value_or(QString()));

    // The store's library answers through GLib's event loop. Without it, Qt's own loop is
    // enough: half a MiB less resident and less work per wake-up.
    const bool ownLoop =
        given.kind != PasswordSource::Kind::None && !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (ownLoop)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (ownLoop)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("NimbrelGate"));
    const ServiceLog log;

    const QString directory =
        QDir(options.settingsDir.value_or(defaultSettingsDirectory())).absolutePath();
    log.write(QStringLiteral("Settings folder: ") + directory, Severity::Info);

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
    if (!catchTerminationSignals()) {
        log.write(QStringLiteral("Not started: cannot catch SIGTERM and SIGINT"),
                  Severity::Failure);
        return kFailed;
    }

    SettingsTable settings;
    if (options.backend)
        settings.setSetting(Setting::BackendLocation, *options.backend);
    Gateway gateway(GatewayParts{}, settings, directory, QLatin1String(kServiceHost));
    StatusReporter reporter(gateway);
    QObject::connect(&gateway, &Gateway::debugMessage, &app,
                     [&log](const QString &info) { log.write(info, Severity::Info); });
    QObject::connect(&reporter, &StatusReporter::status, &app,
                     [&log](const QString &text, Severity severity) {
                         log.write(text, severity);
                         notifyStatus(text);
                     });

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
        notifyStopping();
        // Out of the handler that asked for it: the gateway may be inside its own signal.
        QTimer::singleShot(0, &app, [&] {
            gateway.shutDown();
            app.exit(exitStatus);
        });
    };
    // Taken from here on, also while the store is asked: a keyring that waits to be unlocked
    // must not hold up a stop, nor let the gateway start after it.
    bool begun = false;
    bool stopBeforeStart = false;
    QSocketNotifier termination(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        (void)!::read(g_signalPipe[0], &byte, 1);
        log.write(QStringLiteral("Stopping on %1")
                      .arg(byte == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM")),
                  Severity::Info);
        if (begun) {
            finish(kDone);
            return;
        }
        stopBeforeStart = true;
        notifyStopping();
        // Leaves every event loop, the store's wait among them.
        QCoreApplication::exit(kDone);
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
        return kDone;
    const StoredPassword &stored = password.stored;
    gateway.usePassword(password);
    gateway.loadSettings();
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
    gateway.setOptions(GatewayOptions{options.once});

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

    if (stopBeforeStart)
        return kDone;
    begun = true;
    gateway.start();
    if (!gateway.running())
        return kRefused;
    notifyReady();
    if (options.once)
        onceLimit.start();
    const int loopStatus = app.exec();
    return loopStatus == 0 ? exitStatus : loopStatus;
}
