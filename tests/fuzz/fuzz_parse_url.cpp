// Any Backend Location text: the parser never fails, its path always begins with "/" and
// holds no blank or control character, and what it shows holds no password.
#include "uplink/ParseUrl.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const nimbrel::BackendAddress first = nimbrel::parseBackendLocation(text);
    if (first.path.isEmpty() || !first.path.startsWith(QLatin1Char('/')))
        std::abort();
    if (!text.contains(QLatin1Char(':')) && first.port != 80)
        std::abort(); // without a ":" no port can be named, and no https scheme given
    // The path goes into the request line: it never ends it early or adds a header.
    for (const QChar c : first.path) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            std::abort();
    }
    // An address that can be posted to names a host and a port a connection can take.
    if (first.problem().isEmpty() && (first.host.isEmpty() || first.port < 1 || first.port > 65535))
        std::abort();
    // What may be shown of it holds no user name or password.
    if (first.refusal.contains(QLatin1String("password"))) {
        // A "://" after a "/", "?" or "#" is in the path or after it, and ends no scheme.
        qsizetype scheme = first.location.indexOf(QLatin1String("://"));
        for (qsizetype i = 0; i < scheme; ++i) {
            const QChar c = first.location[i];
            if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#'))
                scheme = -1;
        }
        const qsizetype from = scheme < 0 ? 0 : scheme + 3;
        if (first.location.mid(from, 9) != QLatin1String("********@"))
            std::abort();
    }
    const nimbrel::BackendAddress again = nimbrel::parseBackendLocation(text);
    if (again.host != first.host || again.port != first.port || again.path != first.path ||
        again.secure != first.secure)
        std::abort();
    return 0;
}
