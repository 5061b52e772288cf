#pragma once

#include <QByteArray>
#include <QString>

namespace nimbrel
{

struct GatewayState;

// application/x-www-form-urlencoded over UTF-8.
QByteArray formEncode(const QString &text);

struct HttpPost {
    QByteArray request; // the bytes on the wire
    QString loggedCopy; // the same with the feed password's value masked
};

// The request for entries 0 to members of postName/postValue.
HttpPost buildHTTPpost(const GatewayState &state, int members, const QString &serviceHost);

} // namespace nimbrel
