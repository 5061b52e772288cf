#pragma once

#include "platform/CredentialStore.h"

namespace nimbrel::test
{

// A store that never answers, for gateways whose tests do not touch the password.
class NullCredentialStore : public CredentialStore
{
public:
    void write(const QString &, const QString &, const QString &) override {}
    void read(const QString &, const QString &) override {}
};

} // namespace nimbrel::test
