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
void appendCodePage(QByteArray &out, const QString &text)
{
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char *to = out.data() + start;
    for (const QChar c : text)
        *to++ = c.unicode() <= 0xFF ? char(c.unicode()) : '?';
}

// Form encoding of one byte of UTF-8, written at to: the blank as "+", letters, digits and
// "-._*" as they are, "~" and every other byte escaped. Returns the end of what it wrote.
char *putFormByte(char *to, uchar byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                       byte == '_' || byte == '*';
    if (plain) {
        *to++ = char(byte);
    } else if (byte == ' ') {
        *to++ = '+';
    } else {
        *to++ = '%';
        *to++ = kHex[byte >> 4];
        *to++ = kHex[byte & 0xF];
    }
    return to;
}

// Encoded into the request as it is built: it is built for every packet. Each UTF-16 unit
// takes at most 9 bytes (three bytes of UTF-8, each escaped).
void appendFormEncoded(QByteArray &out, QStringView text)
{
    const qsizetype start = out.size();
    out.resize(start + 9 * text.size());
    char *to = out.data() + start;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            to = putFormByte(to, uchar(unit));
            continue;
        }
        char32_t code = unit;
        // A lone surrogate is sent as U+FFFD, as the URL Standard's UTF-8 encoding has it.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            code = QChar::surrogateToUcs4(unit, text[++i].unicode());
        else if (QChar::isSurrogate(unit))
            code = QChar::ReplacementCharacter;
        if (code < 0x800) {
            to = putFormByte(to, uchar(0xC0 | (code >> 6)));
        } else if (code < 0x10000) {
            to = putFormByte(to, uchar(0xE0 | (code >> 12)));
            to = putFormByte(to, uchar(0x80 | ((code >> 6) & 0x3F)));
        } else {
            to = putFormByte(to, uchar(0xF0 | (code >> 18)));
            to = putFormByte(to, uchar(0x80 | ((code >> 12) & 0x3F)));
            to = putFormByte(to, uchar(0x80 | ((code >> 6) & 0x3F)));
        }
        to = putFormByte(to, uchar(0x80 | (code & 0x3F)));
    }
    out.truncate(to - out.constData());
}

} // namespace

QByteArray formEncode(const QString &text)
{
    QByteArray encoded;
    encoded.reserve(text.size());
    appendFormEncoded(encoded, text);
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
    body.reserve(256);
    QByteArray copyBody;
    for (int k = 0; k <= members; ++k) {
        const qsizetype fieldStart = body.size();
        if (k > 0)
            body += '&';
        appendFormEncoded(body, names[k]);
        body += '=';
        const qsizetype valueStart = body.size();
        appendFormEncoded(body, values[k]);
        if (withLoggedCopy) {
            copyBody += QByteArrayView(body).sliced(fieldStart, valueStart - fieldStart);
            if (names[k] == QLatin1String("feedpassword"))
                copyBody += kPasswordMask;
            else
                copyBody += QByteArrayView(body).sliced(valueStart);
        }
    }
    QByteArray request;
    request.reserve(sizeof kHeadMiddle + sizeof kHeadEnd + 64 + path.size() + serviceHost.size() +
                    body.size());
    request += "POST ";
    appendCodePage(request, path);
    request += kHeadMiddle;
    appendCodePage(request, serviceHost);
    request += "\r\nContent-Length: ";
    request += QByteArray::number(body.size());
    request += kHeadEnd;
    const qsizetype headSize = request.size();
    request += body;
    HttpPost post;
    if (withLoggedCopy)
        post.loggedCopy = QString::fromLatin1(QByteArrayView(request).first(headSize)) +
                          QString::fromLatin1(copyBody);
    post.request = std::move(request);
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
