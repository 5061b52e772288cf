#pragma once

#include <QByteArray>
#include <QString>

#include <span>

namespace nimbrel
{

// application/x-www-form-urlencoded over UTF-8.
QByteArray formEncode(const QString &text);

// What the logged copy shows for the feed password's value, whatever the value's length.
inline constexpr char kPasswordMask[] = "********";

struct HttpPost {
    QByteArray request; // the bytes on the wire
    QString loggedCopy; // the same with the feed password's value masked
};

// The request for entries 0 to members of names and values (at most 21 entries), posted
// to path.
HttpPost buildHTTPpost(std::span<const QString> names, std::span<const QString> values, int members,
                       const QString &path, const QString &serviceHost);

} // namespace nimbrel
