// The keychain module: the platform's secret store through QtKeychain, loaded by the
// program when it first asks the store.

#include "platform/SecretJobs.h"

#include <qt6keychain/keychain.h>

#ifdef NIMBREL_HAVE_GIO
// GLib names a struct member "signals", which Qt takes for its keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#endif

namespace nimbrel
{

namespace
{

// The store's library talks over GLib's shared session bus connection, which by default
// raises SIGTERM when the bus goes away: a restarted session bus would stop the program as
// if it had been asked to. Asked for before each request, the connection is the one the
// library then gets; asynchronously, so that a bus that does not answer holds up nothing.
void keepRunningWhenTheBusGoes()
{
#ifdef NIMBREL_HAVE_GIO
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject *, GAsyncResult *result, gpointer) {
            // No bus is the request's own failure to tell.
            GError *error = nullptr;
            if (GDBusConnection *bus = g_bus_get_finish(result, &error)) {
                g_dbus_connection_set_exit_on_close(bus, FALSE);
                g_object_unref(bus);
            }
            g_clear_error(&error);
        },
        nullptr);
#endif
}

// The job's own text is often a bare backend message ("No such object path", "Cannot
// autolaunch D-Bus..."), so it is prefixed with what was being done and why it failed.
QString failureReason(const QKeychain::Job &job, const QString &doing)
{
    QString what;
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
        what = QStringLiteral("no credential store is available");
        break;
    case QKeychain::AccessDeniedByUser:
        what = QStringLiteral("the user refused access to the credential store");
        break;
    case QKeychain::AccessDenied:
        what = QStringLiteral("access to the credential store was denied");
        break;
    case QKeychain::NotImplemented:
        what = QStringLiteral("the credential store cannot do this on this platform");
        break;
    default:
        what = QStringLiteral("the credential store failed");
        break;
    }
    QString reason = QStringLiteral("cannot %1: %2").arg(doing, what);
    const QString detail = job.errorString().trimmed();
    if (!detail.isEmpty())
        reason += QStringLiteral(" (%1)").arg(detail);
    return reason;
}

class KeychainJobs final : public SecretJobs
{
public:
    void write(const QString &service, const QString &key, const QString &text, QObject *owner,
               WriteDone done) override
    {
        keepRunningWhenTheBusGoes();
        auto *job = new QKeychain::WritePasswordJob(service, owner);
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(key);
        job->setTextData(text);
        const QString doing = QStringLiteral("store %1").arg(secretEntryName(service, key));
        QObject::connect(job, &QKeychain::Job::finished, owner,
                         [done = std::move(done), doing](QKeychain::Job *finished) {
                             if (finished->error() == QKeychain::NoError)
                                 done(true, QString());
                             else
                                 done(false, failureReason(*finished, doing));
                         });
        // start() only schedules the work, so the answer never comes from inside this call.
        job->start();
    }

    void read(const QString &service, const QString &key, QObject *owner, ReadDone done) override
    {
        keepRunningWhenTheBusGoes();
        auto *job = new QKeychain::ReadPasswordJob(service, owner);
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(key);
        const QString doing = QStringLiteral("read %1").arg(secretEntryName(service, key));
        QObject::connect(
            job, &QKeychain::Job::finished, owner,
            [done = std::move(done), doing](QKeychain::Job *finished) {
                using Status = CredentialStore::ReadStatus;
                switch (finished->error()) {
                case QKeychain::NoError:
                    done(Status::Found,
                         static_cast<QKeychain::ReadPasswordJob *>(finished)->textData(),
                         QString());
                    break;
                case QKeychain::EntryNotFound:
                    done(Status::NotFound, QString(), QString());
                    break;
                default:
                    done(Status::Failed, QString(), failureReason(*finished, doing));
                    break;
                }
            });
        job->start();
    }
};

} // namespace

} // namespace nimbrel

extern "C" Q_DECL_EXPORT nimbrel::SecretJobs *nimbrelSecretJobs()
{
    return new nimbrel::KeychainJobs;
}
