// nimbrel-silent-secrets ADDRESS: holds the Secret Service's name on the bus at ADDRESS and
// never answers a call, as a credential store does while it waits for someone to unlock it.
// Prints "SERVING" once the name is its own, then "CALL <member>" for every call.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace
{

class Silent : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return {}; }
    // Taken, so the bus library sends no error either; the caller waits for its own time-out.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        std::printf("CALL %s\n", qPrintable(message.member()));
        std::fflush(stdout);
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: nimbrel-silent-secrets ADDRESS\n", stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]),
                                                        QStringLiteral("silent-secrets"));
    Silent silent;
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "nimbrel-silent-secrets: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::puts("SERVING");
    std::fflush(stdout);
    return app.exec();
}
