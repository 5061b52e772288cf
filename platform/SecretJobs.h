#pragma once

#include "platform/CredentialStore.h"

#include <QObject>
#include <QString>

#include <functional>

namespace nimbrel
{

// The credential store's two requests as the keychain module serves them. A plain
// interface, not a QObject, so that none of the program's own classes is copied into the
// module. Each request is answered once, never from inside the call; its work is a child
// of owner and ends with it.
class SecretJobs
{
public:
    using ReadDone = std::function<void(CredentialStore::ReadStatus status, const QString &text,
                                        const QString &reason)>;
    using WriteDone = std::function<void(bool ok, const QString &reason)>;

    virtual ~SecretJobs() = default;
    virtual void read(const QString &service, const QString &key, QObject *owner,
                      ReadDone done) = 0;
    virtual void write(const QString &service, const QString &key, const QString &text,
                       QObject *owner, WriteDone done) = 0;
};

// The module's one entry point, extern "C": SecretJobs *nimbrelSecretJobs().
inline constexpr char kSecretJobsEntry[] = "nimbrelSecretJobs";
using SecretJobsEntry = SecretJobs *(*)();

inline QString secretEntryName(const QString &service, const QString &key)
{
    return service + QLatin1Char('/') + key;
}

} // namespace nimbrel
