#pragma once

#include "uplink/Reading.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <span>

namespace nimbrel
{

// application/x-www-form-urlencoded over UTF-8.
QByteArray formEncode(const QString &text);

// What the logged copy shows for the feed password's value, whatever the value's length.
inline constexpr char kPasswordMask[] = "********";

struct HttpPost {
    QByteArray request; // the bytes on the wire
    QString loggedCopy; // the same with the feed password's value masked, when asked for
};

// The request for entries 0 to members of names and values (at most 21 entries), posted
// to path; without withLoggedCopy, loggedCopy stays empty.
HttpPost buildHTTPpost(std::span<const QString> names, std::span<const QString> values, int members,
                       const QString &path, const QString &serviceHost, bool withLoggedCopy = true);

inline constexpr int kFormFieldCount = 21;

// The feed's own fields, sent ahead of a reading's values.
struct FeedFields {
    QString memberSignIn;
    QString feedPath;
    QString feedPassword;
};

// Builds the form of each post: "user", "feed" and "feedpassword", then each value under
// its slot's name; the Test command's form is test=test. The fields stay from one post to
// the next, as the routine that first wrote them kept them.
class FormBuilder
{
public:
    HttpPost createHTTPpost(const Reading &reading, const FeedFields &feed, const QString &path,
                            const QString &serviceHost, bool withLoggedCopy = true);
    HttpPost createTestPost(const QString &path, const QString &serviceHost);

    const std::array<QString, kFormFieldCount> &names() const { return postName; }
    const std::array<QString, kFormFieldCount> &values() const { return postValue; }

private:
    std::array<QString, kFormFieldCount> postName;
    std::array<QString, kFormFieldCount> postValue;
};

} // namespace nimbrel
