#include "uplink/FormPost.h"

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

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
constexpr char kHeadContentLength[] = "\r\nContent-Length: ";
constexpr char kHeadEnd[] = "\r\nPragma: No-Cache\r\n"
                            "Connection: Keep -Alive\r\n"
                            "\r\n";

// The ASCII bytes the form sends as they are: letters, digits and "-._*"; the blank goes as
// "+". 0 marks a byte that is escaped.
constexpr std::array<char, 128> kFormPlain = [] {
    std::array<char, 128> plain{};
    for (int c = 0; c < 128; ++c) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*';
        plain[size_t(c)] = kept ? char(c) : c == ' ' ? '+' : 0;
    }
    return plain;
}();

// Each UTF-16 unit takes at most 9 bytes: three bytes of UTF-8, each escaped.
constexpr qsizetype kMaxEncodedPerUnit = 9;

// Form encoding of one byte of UTF-8, written at to; "~" and every byte not kept is escaped.
// Returns the end of what it wrote.
inline char *putFormByte(char *to, uchar byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char plain = byte < 0x80 ? kFormPlain[byte] : 0;
    if (plain) {
        *to++ = plain;
    } else {
        *to++ = '%';
        *to++ = kHex[byte >> 4];
        *to++ = kHex[byte & 0xF];
    }
    return to;
}

// The form encoding of text, written at to, which has room for kMaxEncodedPerUnit bytes per
// unit. Returns the end of what it wrote.
char *putFormEncoded(char *to, QStringView text)
{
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
    return to;
}

// Characters of the code page, one byte each; the path is sent as the operator typed it.
char *putCodePage(char *to, QStringView text)
{
    for (const QChar c : text)
        *to++ = c.unicode() <= 0xFF ? char(c.unicode()) : '?';
    return to;
}

char *putBytes(char *to, std::string_view bytes)
{
    std::memcpy(to, bytes.data(), bytes.size());
    return to + bytes.size();
}

} // namespace

QByteArray formEncode(const QString &text)
{
    QByteArray encoded(kMaxEncodedPerUnit * text.size(), Qt::Uninitialized);
    encoded.truncate(putFormEncoded(encoded.data(), text) - encoded.constData());
    return encoded;
}

HttpPost buildHTTPpost(std::span<const QString> names, std::span<const QString> values, int members,
                       const QString &path, const QString &serviceHost, bool withLoggedCopy)
{
    const int fields = int(std::min({names.size(), values.size(), size_t(kFormFieldCount)}));
    Q_ASSERT(fields > 0);
    members = std::clamp(members, 0, std::max(0, fields - 1));

    // Built for every packet: the body on the stack, the request in one allocation.
    qsizetype bound = 0;
    for (int k = 0; k <= members; ++k)
        bound += 2 + kMaxEncodedPerUnit * (names[k].size() + values[k].size());
    QVarLengthArray<char, 1024> body(bound);
    char *to = body.data();
    // The logged copy differs only in the feed password's values.
    QByteArray copyBody;
    for (int k = 0; k <= members; ++k) {
        char *const field = to;
        if (k > 0)
            *to++ = '&';
        to = putFormEncoded(to, names[k]);
        *to++ = '=';
        char *const value = to;
        to = putFormEncoded(to, values[k]);
        if (withLoggedCopy) {
            copyBody += QByteArrayView(field, value);
            if (names[k] == QLatin1String("feedpassword"))
                copyBody += kPasswordMask;
            else
                copyBody += QByteArrayView(value, to);
        }
    }
    const qsizetype bodySize = to - body.data();

    char length[24];
    const auto lengthEnd = std::to_chars(std::begin(length), std::end(length), bodySize).ptr;
    const std::string_view contentLength(length, size_t(lengthEnd - length));
    const qsizetype headSize = qsizetype(sizeof "POST " - 1 + sizeof kHeadMiddle - 1 +
                                         sizeof kHeadContentLength - 1 + contentLength.size() +
                                         sizeof kHeadEnd - 1) +
                               path.size() + serviceHost.size();
    QByteArray request(headSize + bodySize, Qt::Uninitialized);
    to = putBytes(request.data(), "POST ");
    to = putCodePage(to, path);
    to = putBytes(to, kHeadMiddle);
    to = putCodePage(to, serviceHost);
    to = putBytes(to, kHeadContentLength);
    to = putBytes(to, contentLength);
    to = putBytes(to, kHeadEnd);
    Q_ASSERT(to - request.constData() == headSize);
    putBytes(to, std::string_view(body.data(), size_t(bodySize)));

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
