#include "BuildConfig.h"
#include "platform/KeychainStore.h"
#include "ui/AppIcon.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The store answers in milliseconds when it works and fails fast when it is missing; a
// locked keyring that waits for its unlock prompt must not hold the window back for long.
constexpr int kStoreReadTimeoutMs = 5000;

constexpr char kUsage[] = "Usage: nimbrelgate [--readings]\n"
                          "       nimbrelgate --version | --help\n"
                          "The gateway's window: a serial data logger's readings posted to the\n"
                          "Nimbrel data-feed service.\n"
                          "  --readings  open the Readings window at start as well\n"
                          "To run the gateway without a window (a service, cron), use\n"
                          "nimbrelgate-service.\n";

constexpr char kNoDisplay[] = "nimbrelgate: no display to show the window on; to run the "
                              "gateway without one, use nimbrelgate-service\n";

bool hasArgument(int argc, char *argv[], const char *longName, const char *shortName)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], longName) == 0 ||
            (shortName && std::strcmp(argv[i], shortName) == 0))
            return true;
    }
    return false;
}

// On X11 and Wayland the window needs one of these; other platforms (and a platform chosen
// by QT_QPA_PLATFORM, such as offscreen) are left to the toolkit.
bool displayMissing()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool windowing =
        platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
    return windowing && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

// A display that is named but cannot be reached is found out only inside the toolkit, which
// then ends the program as a crash; say it in one line and end plainly instead. What the
// toolkit says before that is kept, and shown only when the window does start.
QStringList g_startupMessages;

void startupMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        g_startupMessages << message;
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        std::fputs(kNoDisplay, stderr);
    else
        std::fprintf(stderr,
                     "nimbrelgate: cannot reach the display %s; to run the gateway without one, "
                     "use nimbrelgate-service\n",
                     display.constData());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char *argv[])
{
    if (hasArgument(argc, argv, "--help", "-h")) {
        std::fputs(kUsage, stdout);
        return EXIT_SUCCESS;
    }
    if (hasArgument(argc, argv, "--version", "-v")) {
        std::printf("nimbrelgate %s\n", NIMBREL_VERSION);
        return EXIT_SUCCESS;
    }
    if (displayMissing()) {
        std::fputs(kNoDisplay, stderr);
        return EXIT_FAILURE;
    }
    const bool showReadings = hasArgument(argc, argv, "--readings", nullptr);

    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    for (const QString &message : std::as_const(g_startupMessages))
        std::fprintf(stderr, "%s\n", qPrintable(message));
    QApplication::setApplicationName(QStringLiteral("NimbrelGate"));
    QGuiApplication::setDesktopFileName(QStringLiteral("nimbrelgate"));
    QApplication::setWindowIcon(nimbrel::appIcon());

    // The feed password is read before the window exists, so that no handler ever runs
    // inside the wait.
    nimbrel::MainWindowParts parts;
    parts.gateway.store = std::make_unique<nimbrel::KeychainStore>();
    parts.storedPassword =
        nimbrel::readStoredPasswordAtStartup(*parts.gateway.store, kStoreReadTimeoutMs);
    nimbrel::MainWindow window(std::move(parts));
    window.show();
    if (showReadings)
        window.showReadingsWindow();
    return app.exec();
}
