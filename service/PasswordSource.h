#pragma once

#include <QString>

namespace nimbrel
{

// The feed password as the service's first two sources give it: the --password-file, else
// the credential that systemd's LoadCredential= put into $CREDENTIALS_DIRECTORY. Further
// sources (the credential store, the settings file) are the caller's when this finds none.
struct PasswordSource {
    enum class Kind { None, File, Credentials };
    Kind kind = Kind::None;
    QString password;
    // Not empty: the password cannot be taken, and why, without the password itself. The
    // service then ends with status 2.
    QString refusal;

    // Not empty: the password was taken, and what is odd about it (an empty password file).
    QString warning;

    bool refused() const { return !refusal.isEmpty(); }

    // An empty passwordFile or credentialsDirectory means that source is not given.
    static PasswordSource read(const QString &passwordFile, const QString &credentialsDirectory);
    // The same, with the credentials folder from the environment.
    static PasswordSource read(const QString &passwordFile);
};

} // namespace nimbrel
