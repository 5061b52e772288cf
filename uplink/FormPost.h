#pragma once

#include <QByteArray>
#include <QString>

namespace nimbrel
{

struct GatewayState;

// application/x-www-form-urlencoded over UTF-8.
QByteArray formEncode(const QString &text);

// What the logged copy shows for the feed password's value, whatever the value's length.
inline constexpr char kPasswordMask[] = "********";

struct HttpPost {
    QByteArray request; // the bytes on the wire
    QString loggedCopy; // the same with the feed password's value masked
};

// The request for entries 0 to members of postName/postValue; the logged copy only when
// asked for (nothing is logged while the Debug window is hidden).
HttpPost buildHTTPpost(const GatewayState &state, int members, const QString &serviceHost,
                       bool withLoggedCopy = true);

} // namespace nimbrel
