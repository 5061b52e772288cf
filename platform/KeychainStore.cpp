#include "platform/KeychainStore.h"

#include "platform/SecretJobs.h"

#include <QCoreApplication>
#include <QLibrary>

namespace nimbrel
{

namespace
{

// QtKeychain, Qt DBus and what they pull in come as a module loaded at the first request: a
// service given its password by a file or by systemd never maps them. It is looked for where
// $NIMBREL_KEYCHAIN_MODULE says, beside the program, then in ../lib/nimbrelgate.
struct LoadedJobs {
    SecretJobs *jobs = nullptr;
    QString failure;
};

LoadedJobs loadJobs()
{
    QStringList candidates;
    const QString given = qEnvironmentVariable("NIMBREL_KEYCHAIN_MODULE");
    if (!given.isEmpty())
        candidates << given;
    const QString programDir = QCoreApplication::applicationDirPath();
    candidates << programDir + QStringLiteral("/nimbrelgate-keychain")
               << programDir + QStringLiteral("/../lib/nimbrelgate/nimbrelgate-keychain");
    QStringList failures;
    for (const QString &candidate : candidates) {
        QLibrary module(candidate);
        if (const auto entry = reinterpret_cast<SecretJobsEntry>(module.resolve(kSecretJobsEntry)))
            return {entry(), {}};
        failures << module.errorString();
    }
    return {nullptr, QStringLiteral("the credential store module cannot be loaded: ") +
                         failures.join(QStringLiteral("; "))};
}

const LoadedJobs &secretJobs()
{
    // Loaded once and never unloaded: its jobs may outlive any one store.
    static const LoadedJobs loaded = loadJobs();
    return loaded;
}

} // namespace

KeychainStore::KeychainStore(QObject *parent) : CredentialStore(parent) {}

void KeychainStore::write(const QString &service, const QString &key, const QString &text)
{
    const LoadedJobs &loaded = secretJobs();
    if (!loaded.jobs) {
        const QString reason = QStringLiteral("cannot store %1: %2")
                                   .arg(secretEntryName(service, key), loaded.failure);
        QMetaObject::invokeMethod(
            this, [this, reason] { emit writeFinished(false, reason); }, Qt::QueuedConnection);
        return;
    }
    loaded.jobs->write(service, key, text, this,
                       [this](bool ok, const QString &reason) { emit writeFinished(ok, reason); });
}

void KeychainStore::read(const QString &service, const QString &key)
{
    const LoadedJobs &loaded = secretJobs();
    if (!loaded.jobs) {
        const QString reason =
            QStringLiteral("cannot read %1: %2").arg(secretEntryName(service, key), loaded.failure);
        QMetaObject::invokeMethod(
            this, [this, reason] { emit readFinished(ReadStatus::Failed, QString(), reason); },
            Qt::QueuedConnection);
        return;
    }
    loaded.jobs->read(service, key, this,
                      [this](ReadStatus status, const QString &text, const QString &reason) {
                          emit readFinished(status, text, reason);
                      });
}

} // namespace nimbrel
