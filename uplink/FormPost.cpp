#include "uplink/FormPost.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace nimbrel
{

namespace
{

// A post is built for every packet, so the packet path's speed is mostly this: the request
// is written in one allocation, through pointers.

constexpr std::string_view kRequestLineStart = "POST ";
constexpr std::string_view kHeadMiddle =
    " HTTP/1.0\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
    "Accept-Language: en\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n"
    "Host: ";
constexpr std::string_view kLengthLine = "\r\nContent-Length: ";
constexpr std::string_view kHeadEnd = "\r\nPragma: No-Cache\r\n"
                                      "Connection: Keep -Alive\r\n"
                                      "\r\n";
constexpr std::string_view kMask = kPasswordMask;

// How an ASCII character is sent: as itself, as "+" (the blank) or escaped.
enum class Ascii : unsigned char { Escaped, Itself, Plus };

constexpr std::array<Ascii, 128> kAscii = [] {
    std::array<Ascii, 128> table{};
    for (int c = 0; c < 128; ++c) {
        const bool itself = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        table[c] = itself ? Ascii::Itself : c == ' ' ? Ascii::Plus : Ascii::Escaped;
    }
    return table;
}();

// The code point at i, advancing i past it; a lone surrogate reads as U+FFFD, as the URL
// Standard's UTF-8 encoding has it.
char32_t codePointAt(const QString &text, qsizetype &i)
{
    const char16_t c = text[i++].unicode();
    if (!QChar::isSurrogate(c))
        return c;
    if (QChar::isHighSurrogate(c) && i < text.size() && QChar::isLowSurrogate(text[i].unicode()))
        return QChar::surrogateToUcs4(c, text[i++].unicode());
    return 0xFFFD;
}

inline char *escape(char *out, unsigned byte)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out[0] = '%';
    out[1] = hex[byte >> 4];
    out[2] = hex[byte & 0x0F];
    return out + 3;
}

char *writeEncoded(char *out, const QString &text)
{
    const char16_t *c = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = c + text.size();
    while (c != end) {
        if (*c < 0x80) {
            switch (kAscii[*c]) {
            case Ascii::Itself:
                *out++ = char(*c);
                break;
            case Ascii::Plus:
                *out++ = '+';
                break;
            case Ascii::Escaped:
                out = escape(out, *c);
                break;
            }
            ++c;
            continue;
        }
        qsizetype i = c - reinterpret_cast<const char16_t *>(text.constData());
        const char32_t cp = codePointAt(text, i);
        c = reinterpret_cast<const char16_t *>(text.constData()) + i;
        if (cp < 0x800) {
            out = escape(out, 0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out = escape(out, 0xE0 | (cp >> 12));
            out = escape(out, 0x80 | ((cp >> 6) & 0x3F));
        } else {
            out = escape(out, 0xF0 | (cp >> 18));
            out = escape(out, 0x80 | ((cp >> 12) & 0x3F));
            out = escape(out, 0x80 | ((cp >> 6) & 0x3F));
        }
        out = escape(out, 0x80 | (cp & 0x3F));
    }
    return out;
}

// Characters of the code page, one byte each; the path is sent as the operator typed it.
char *writeCodePage(char *out, const QString &text)
{
    for (QChar c : text)
        *out++ = c.unicode() <= 0xFF ? char(c.unicode()) : '?';
    return out;
}

char *writeAscii(char *out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

} // namespace

QByteArray formEncode(const QString &text)
{
    QByteArray out(9 * text.size(), Qt::Uninitialized);
    out.truncate(writeEncoded(out.data(), text) - out.data());
    return out;
}

HttpPost buildHTTPpost(std::span<const QString> names, std::span<const QString> values, int members,
                       const QString &path, const QString &serviceHost)
{
    constexpr int kFieldLimit = 21;
    const int fields = int(std::min({names.size(), values.size(), size_t(kFieldLimit)}));
    Q_ASSERT(fields > 0);
    members = std::clamp(members, 0, std::max(0, fields - 1));

    // The body first, into memory kept from post to post: an escaped UTF-16 unit takes at
    // most 9 bytes. Where the feed password's values stand is noted for the logged copy.
    static thread_local std::vector<char> scratch;
    qsizetype bound = members;
    for (int k = 0; k <= members; ++k)
        bound += 1 + 9 * (names[k].size() + values[k].size());
    if (scratch.size() < size_t(bound))
        scratch.resize(size_t(bound));
    std::array<std::pair<qsizetype, qsizetype>, kFieldLimit> masked;
    int maskedCount = 0;
    char *const body = scratch.data();
    char *out = body;
    for (int k = 0; k <= members; ++k) {
        if (k > 0)
            *out++ = '&';
        out = writeEncoded(out, names[k]);
        *out++ = '=';
        char *const value = out;
        out = writeEncoded(out, values[k]);
        if (names[k].size() == 12 && names[k] == QLatin1String("feedpassword"))
            masked[maskedCount++] = {value - body, out - value};
    }
    const qsizetype bodySize = out - body;

    char length[24];
    const auto lengthEnd = std::to_chars(std::begin(length), std::end(length), bodySize).ptr;
    const std::string_view lengthText(length, size_t(lengthEnd - length));

    const qsizetype headSize = qsizetype(kRequestLineStart.size() + kHeadMiddle.size() +
                                         kLengthLine.size() + lengthText.size() + kHeadEnd.size()) +
                               path.size() + serviceHost.size();
    HttpPost post;
    post.request = QByteArray(headSize + bodySize, Qt::Uninitialized);
    char *const begin = post.request.data();
    out = begin;
    out = writeAscii(out, kRequestLineStart);
    out = writeCodePage(out, path);
    out = writeAscii(out, kHeadMiddle);
    out = writeCodePage(out, serviceHost);
    out = writeAscii(out, kLengthLine);
    out = writeAscii(out, lengthText);
    out = writeAscii(out, kHeadEnd);
    std::memcpy(out, body, size_t(bodySize));

    qsizetype copySize = post.request.size();
    for (int i = 0; i < maskedCount; ++i)
        copySize += qsizetype(kMask.size()) - masked[i].second;
    post.loggedCopy.reserve(copySize);
    qsizetype from = 0;
    for (int i = 0; i < maskedCount; ++i) {
        const qsizetype valueStart = headSize + masked[i].first;
        post.loggedCopy.append(QLatin1StringView(begin + from, valueStart - from));
        post.loggedCopy.append(QLatin1StringView(kMask.data(), qsizetype(kMask.size())));
        from = valueStart + masked[i].second;
    }
    post.loggedCopy.append(QLatin1StringView(begin + from, post.request.size() - from));
    return post;
}

HttpPost FormBuilder::createHTTPpost(const Reading &reading, const FeedFields &feed,
                                     const QString &path, const QString &serviceHost)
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
    return buildHTTPpost(postName, postValue, count + 2, path, serviceHost);
}

HttpPost FormBuilder::createTestPost(const QString &path, const QString &serviceHost)
{
    postName[0] = QStringLiteral("test");
    postValue[0] = QStringLiteral("test");
    return buildHTTPpost(postName, postValue, 0, path, serviceHost);
}

} // namespace nimbrel
