#pragma once

#include <QString>

namespace nimbrel
{

// The Backend Location split into what the form post needs.
struct BackendAddress {
    QString host;
    qint32 port = 80;
    QString path = QStringLiteral("/");
    bool secure = false; // the scheme was https (any case): post over TLS, default port 443
    QString portError;   // non-empty when the text after ":" is not a port number
    QString location;    // the Backend Location as it was parsed
};

BackendAddress parseBackendLocation(const QString &location);

} // namespace nimbrel
