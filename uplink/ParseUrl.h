#pragma once

#include <QString>

namespace nimbrel
{

// The Backend Location split into what the form post needs.
struct BackendAddress {
    QString host; // an IPv6 address without its brackets
    qint32 port = 80;
    QString path = QStringLiteral("/"); // the request target: never a blank or control character
    bool secure = false; // the scheme was https (any case): post over TLS, default port 443
    QString portError;   // non-empty when the text after ":" is not a port number
    // Non-empty when the text holds a user name or password, a blank or a control
    // character, or is no address at all: why, in words that follow "Backend Location".
    QString refusal;
    QString location; // the Backend Location as it was parsed, any password in it masked

    // Why no post can go here (any of the above, an empty host, a port outside 1 to
    // 65535), in words that follow "Backend Location"; empty when one can.
    QString problem() const;
};

BackendAddress parseBackendLocation(const QString &location);

} // namespace nimbrel
