#pragma once

#include <QString>

namespace nimbrel
{

struct GatewayState;

// The Backend Location split into what the form post needs.
struct BackendAddress {
    QString host;
    qint32 port = 80;
    QString path = QStringLiteral("/");
    bool secure = false; // the scheme was https (any case): post over TLS, default port 443
    QString portError;   // non-empty when the text after ":" is not a port number
};

BackendAddress parseBackendLocation(const QString &location);

// Reads backendLocation and writes backendPort, backendHost and backendPath (and whether
// the post goes over TLS) into the state.
void parseURL(GatewayState &state);

} // namespace nimbrel
