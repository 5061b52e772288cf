#include "platform/KeychainStore.h"
#include "ui/AppIcon.h"
#include "ui/MainWindow.h"

#include <QApplication>

#include <memory>

namespace
{

// The store answers in milliseconds when it works and fails fast when it is missing; a
// locked keyring that waits for its unlock prompt must not hold the window back for long.
constexpr int kStoreReadTimeoutMs = 5000;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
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
    return app.exec();
}
