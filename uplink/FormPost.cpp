#include "uplink/FormPost.h"

#include <algorithm>

namespace nimbrel
{

namespace
{

constexpr char kHeadMiddle[] =
    " HTTP/1.0\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
    "Accept-Language: en\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n"
    "Host: ";
constexpr char kHeadEnd[] = "\r\nPragma: No-Cache\r\n"
                            "Connection: Keep -Alive\r\n"
                            "\r\n";

// Characters of the code page, one byte each; the path is sent as the operator typed it.
QByteArray codePage(const QString &text)
{
    QByteArray bytes(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        bytes[i] = c <= 0xFF ? char(c) : '?';
    }
    return bytes;
}

} // namespace

QByteArray formEncode(const QString &text)
{
    // A lone surrogate is sent as U+FFFD, as the URL Standard's UTF-8 encoding has it (Qt's
    // own would send "?").
    QString whole = text;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        if (!whole[i].isSurrogate())
            continue;
        if (whole[i].isHighSurrogate() && i + 1 < whole.size() && whole[i + 1].isLowSurrogate())
            ++i;
        else
            whole[i] = QChar::ReplacementCharacter;
    }
    // The blank is kept for "+"; "*" stays as it is and "~" is escaped, as form encoding
    // has it.
    QByteArray encoded = whole.toUtf8().toPercentEncoding(" *", "~");
    encoded.replace(' ', '+');
    return encoded;
}

HttpPost buildHTTPpost(std::span<const QString> names, std::span<const QString> values, int members,
                       const QString &path, const QString &serviceHost, bool withLoggedCopy)
{
    const int fields = int(std::min({names.size(), values.size(), size_t(kFormFieldCount)}));
    Q_ASSERT(fields > 0);
    members = std::clamp(members, 0, std::max(0, fields - 1));

    // The logged copy differs only in the feed password's values.
    QByteArray body;
    QByteArray copyBody;
    for (int k = 0; k <= members; ++k) {
        const QByteArray field = formEncode(names[k]) + '=';
        const QByteArray value = formEncode(values[k]);
        const QByteArray separator = k > 0 ? QByteArray("&") : QByteArray();
        body += separator + field + value;
        if (withLoggedCopy)
            copyBody +=
                separator + field +
                (names[k] == QLatin1String("feedpassword") ? QByteArray(kPasswordMask) : value);
    }
    const QByteArray head = "POST " + codePage(path) + kHeadMiddle + codePage(serviceHost) +
                            "\r\nContent-Length: " + QByteArray::number(body.size()) + kHeadEnd;
    HttpPost post;
    post.request = head + body;
    if (withLoggedCopy)
        post.loggedCopy = QString::fromLatin1(head + copyBody);
    return post;
}

HttpPost FormBuilder::createHTTPpost(const Reading &reading, const FeedFields &feed,
                                     const QString &path, const QString &serviceHost,
                                     bool withLoggedCopy)
{
    postName[0] = QStringLiteral("user");
    postName[1] = QStringLiteral("feed");
    postName[2] = QStringLiteral("feedpassword");
    postValue[0] = feed.memberSignIn;
    postValue[1] = feed.feedPath;
    postValue[2] = feed.feedPassword;
    const int count = int(std::min<qsizetype>(reading.values.size(), kFormFieldCount - 3));
    for (int i = 0; i < count; ++i) {
        postName[3 + i] = reading.names.value(i);
        postValue[3 + i] = reading.values[i];
    }
    return buildHTTPpost(postName, postValue, count + 2, path, serviceHost, withLoggedCopy);
}

HttpPost FormBuilder::createTestPost(const QString &path, const QString &serviceHost)
{
    postName[0] = QStringLiteral("test");
    postValue[0] = QStringLiteral("test");
    return buildHTTPpost(postName, postValue, 0, path, serviceHost);
}

} // namespace nimbrel
