// The keychain module: the platform's secret store through QtKeychain, loaded by the
// program when it first asks the store.

#include "platform/SecretJobs.h"

#include <qt6keychain/keychain.h>

namespace nimbrel
{

namespace
{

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
