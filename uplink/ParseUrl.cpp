#include "uplink/ParseUrl.h"

#include <limits>

namespace nimbrel
{

namespace
{

constexpr qint32 kPlainPort = 80;
constexpr qint32 kSecurePort = 443;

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

// A whole number with an optional sign that fits 32 bits; the range of a TCP port is the
// connection's matter, not the parser's.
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

} // namespace

BackendAddress parseBackendLocation(const QString &location)
{
    BackendAddress address;
    address.location = location;
    QStringView t = stripSpaces(location);

    const qsizetype schemeEnd = t.indexOf(u"://");
    if (schemeEnd >= 0) {
        address.secure = t.first(schemeEnd).compare(u"https", Qt::CaseInsensitive) == 0;
        t = t.sliced(schemeEnd + 3);
    }
    address.port = address.secure ? kSecurePort : kPlainPort;

    QStringView path = u"/";
    const qsizetype slash = t.indexOf(u'/');
    if (slash > 0) {
        path = t.sliced(slash);
        t = t.first(slash);
        const qsizetype fragment = path.indexOf(u'#');
        if (fragment > 0)
            path = path.first(fragment);
    }

    const qsizetype colon = t.indexOf(u':');
    if (colon > 0) {
        const QStringView portText = t.sliced(colon + 1);
        if (const auto port = portNumber(portText))
            address.port = *port;
        else
            address.portError =
                portText.isEmpty()
                    ? QStringLiteral("no port number after \":\"")
                    : QStringLiteral("port \"%1\" is not a whole number").arg(portText.toString());
        t = t.first(colon);
    }

    address.host = t.toString();
    address.path = path.toString();
    return address;
}

} // namespace nimbrel
