#include "platform/KeychainStore.h"

#include <qt6keychain/keychain.h>

namespace nimbrel
{

namespace
{

QString entryName(const QString &service, const QString &key)
{
    return service + QLatin1Char('/') + key;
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

} // namespace

KeychainStore::KeychainStore(QObject *parent) : CredentialStore(parent) {}

void KeychainStore::write(const QString &service, const QString &key, const QString &text)
{
    auto *job = new QKeychain::WritePasswordJob(service, this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    job->setTextData(text);
    const QString doing = QStringLiteral("store %1").arg(entryName(service, key));
    connect(job, &QKeychain::Job::finished, this, [this, doing](QKeychain::Job *done) {
        if (done->error() == QKeychain::NoError)
            emit writeFinished(true, QString());
        else
            emit writeFinished(false, failureReason(*done, doing));
    });
    // start() only schedules the work, so the answer never comes from inside this call.
    job->start();
}

void KeychainStore::read(const QString &service, const QString &key)
{
    auto *job = new QKeychain::ReadPasswordJob(service, this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    const QString doing = QStringLiteral("read %1").arg(entryName(service, key));
    connect(job, &QKeychain::Job::finished, this, [this, doing](QKeychain::Job *done) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(done);
        switch (done->error()) {
        case QKeychain::NoError:
            emit readFinished(ReadStatus::Found, readJob->textData(), QString());
            break;
        case QKeychain::EntryNotFound:
            emit readFinished(ReadStatus::NotFound, QString(), QString());
            break;
        default:
            emit readFinished(ReadStatus::Failed, QString(), failureReason(*done, doing));
            break;
        }
    });
    job->start();
}

} // namespace nimbrel
