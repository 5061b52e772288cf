#include "uplink/ParseUrl.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace nimbrel
{

namespace
{

constexpr qint32 kPlainPort = 80;
constexpr qint32 kSecurePort = 443;
// What stands for a user name and password in what is shown of the address.
constexpr char16_t kMaskedUserInfo[] = u"********@";

QStringView stripSpaces(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.sliced(begin, end - begin);
}

// A whole number with an optional sign that fits 32 bits; the range is checked apart, so
// that a port of 99999 is named as such.
std::optional<qint32> portNumber(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}

// A blank or a control character would end the request line early or start a header of
// its own; no part of an address holds one.
QString blankOrControl(QStringView text)
{
    for (const QChar c : text) {
        if (isControl(c))
            return QStringLiteral("holds the control character \\x%1")
                .arg(c.unicode(), 2, 16, QLatin1Char('0'));
        if (c.isSpace())
            return QStringLiteral("holds a blank");
    }
    return {};
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Letters, digits, "-", "." and "_" (and letters beyond ASCII, for a name the resolver
// turns into its ASCII form).
bool isHostCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u'_';
}

} // namespace

QString BackendAddress::problem() const
{
    if (!refusal.isEmpty())
        return refusal;
    if (!portError.isEmpty())
        return portError;
    if (host.isEmpty())
        return QStringLiteral("names no host");
    if (port < 1 || port > 65535)
        return QStringLiteral("has the port %1, which is not from 1 to 65535").arg(port);
    return {};
}

BackendAddress parseBackendLocation(const QString &location)
{
    BackendAddress address;
    address.location = location;
    QStringView t = stripSpaces(location);
    // Said before any other refusal, but only once a password in the text is masked.
    const QString blankOrControlWhy = blankOrControl(t);
    const auto refusedForBlankOrControl = [&](const QString &shown) {
        BackendAddress refused;
        refused.location = shown;
        refused.refusal = blankOrControlWhy;
        return refused;
    };

    QStringView scheme;
    qsizetype schemeEnd = t.indexOf(u"://");
    // A "://" after a "/", "?" or "#" is in the path, the query or the fragment
    // ("host/in?next=http://x"): no scheme ends there.
    if (schemeEnd > 0 && std::any_of(t.begin(), t.begin() + schemeEnd,
                                     [](QChar c) { return c == u'/' || c == u'?' || c == u'#'; }))
        schemeEnd = -1;
    if (schemeEnd >= 0) {
        scheme = t.first(schemeEnd + 3);
        address.secure = t.first(schemeEnd).compare(u"https", Qt::CaseInsensitive) == 0;
        t = t.sliced(schemeEnd + 3);
    }
    address.port = address.secure ? kSecurePort : kPlainPort;

    // The host part ends at the path, the query or the fragment; the fragment is never sent.
    qsizetype hostEnd = 0;
    while (hostEnd < t.size() && t[hostEnd] != u'/' && t[hostEnd] != u'?' && t[hostEnd] != u'#')
        ++hostEnd;
    QStringView authority = t.first(hostEnd);
    QString path = t.sliced(hostEnd).toString();
    if (const qsizetype fragment = path.indexOf(u'#'); fragment >= 0)
        path.truncate(fragment);
    if (!path.startsWith(u'/'))
        path.prepend(u'/');

    // "user:password@" before the host: taken by no backend of this kind, and the password
    // would show wherever the address is shown.
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
        address.refusal = QStringLiteral("holds a user name or password");
        address.location = scheme.toString() + QString::fromUtf16(kMaskedUserInfo) +
                           authority.sliced(at + 1).toString() + t.sliced(hostEnd).toString();
        if (!blankOrControlWhy.isEmpty())
            return refusedForBlankOrControl(address.location);
        return address;
    }
    if (!blankOrControlWhy.isEmpty())
        return refusedForBlankOrControl(location);
    // A letter, then letters, digits, "+", "-" or ".".
    const auto schemeCharacter = [](QChar c) {
        return (c.isLetterOrNumber() && c.unicode() < 0x80) || c == u'+' || c == u'-' || c == u'.';
    };
    const QStringView schemeName = scheme.chopped(qMin<qsizetype>(3, scheme.size()));
    if (schemeEnd == 0 ||
        (schemeEnd > 0 && (!schemeName.front().isLetter() ||
                           !std::all_of(schemeName.begin(), schemeName.end(), schemeCharacter)))) {
        address.refusal = QStringLiteral("has no scheme before \"://\"");
        return address;
    }

    QStringView host = authority;
    QStringView portText;
    bool portGiven = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0) {
            address.refusal = QStringLiteral("has an IPv6 address without its closing \"]\"");
            return address;
        }
        host = authority.sliced(1, close - 1);
        const QStringView after = authority.sliced(close + 1);
        const bool ipv6 = host.contains(u':') && std::all_of(host.begin(), host.end(), [](QChar c) {
                              return isHexDigit(c) || c == u':' || c == u'.';
                          });
        if (!ipv6) {
            address.refusal = QStringLiteral("has \"%1\" in brackets, which is no IPv6 address")
                                  .arg(host.toString());
            return address;
        }
        if (!after.isEmpty() && !after.startsWith(u':')) {
            address.refusal =
                QStringLiteral("has \"%1\" after its IPv6 address").arg(after.toString());
            return address;
        }
        portGiven = !after.isEmpty();
        portText = portGiven ? after.sliced(1) : QStringView();
    } else if (const qsizetype colon = authority.indexOf(u':'); colon >= 0) {
        host = authority.first(colon);
        portText = authority.sliced(colon + 1);
        portGiven = true;
    }
    if (portGiven) {
        if (const auto port = portNumber(portText))
            address.port = *port;
        else
            address.portError =
                portText.isEmpty()
                    ? QStringLiteral("no port number after \":\"")
                    : QStringLiteral("port \"%1\" is not a whole number").arg(portText.toString());
    }
    if (!authority.startsWith(u'[')) {
        for (const QChar c : host) {
            if (!isHostCharacter(c)) {
                address.refusal =
                    QStringLiteral("has the character \"%1\" in its host name").arg(c);
                break;
            }
        }
    }

    address.host = host.toString();
    address.path = path;
    return address;
}

} // namespace nimbrel
