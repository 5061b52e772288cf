#pragma once

#include "platform/CredentialStore.h"

namespace nimbrel
{

// The platform's per-user secret store through QtKeychain: the Secret Service (GNOME
// Keyring, KWallet) on Linux, the Windows credential manager, the macOS keychain. Never
// falls back to a plain file when the store is missing or refuses.
class KeychainStore : public CredentialStore
{
    Q_OBJECT
public:
    explicit KeychainStore(QObject *parent = nullptr);

    void write(const QString &service, const QString &key, const QString &text) override;
    void read(const QString &service, const QString &key) override;
};

} // namespace nimbrel
