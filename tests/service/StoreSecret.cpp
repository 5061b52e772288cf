// nimbrel-store-secret SERVICE KEY TEXT: stores TEXT in the credential store under SERVICE
// and KEY as the keychain module does, once the Secret Service has its name on the session
// bus. Exits 0 when stored, 1 with the store's words otherwise.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cstdio>
#include <utility>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: nimbrel-store-secret SERVICE KEY TEXT\n", stderr);
        return 2;
    }
    const QString name = QStringLiteral("org.freedesktop.secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusServiceWatcher watcher(name, bus, QDBusServiceWatcher::WatchForRegistration);
    bool asked = false;
    const auto store = [&] {
        if (std::exchange(asked, true))
            return;
        auto *job = new QKeychain::WritePasswordJob(QString::fromLocal8Bit(argv[1]), &app);
        job->setInsecureFallback(false);
        job->setKey(QString::fromLocal8Bit(argv[2]));
        job->setTextData(QString::fromLocal8Bit(argv[3]));
        QObject::connect(job, &QKeychain::Job::finished, &app, [](QKeychain::Job *done) {
            if (done->error() != QKeychain::NoError)
                std::fprintf(stderr, "nimbrel-store-secret: %s\n", qPrintable(done->errorString()));
            QCoreApplication::exit(done->error() == QKeychain::NoError ? 0 : 1);
        });
        job->start();
    };
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &app, store);
    if (!bus.isConnected()) {
        std::fprintf(stderr, "nimbrel-store-secret: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    if (bus.interface()->isServiceRegistered(name))
        store();
    // The caller bounds the wait for the name and for the store.
    return app.exec();
}
