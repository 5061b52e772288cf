// Any Backend Location text: the parser never fails and its path always begins with "/".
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
    const nimbrel::BackendAddress again = nimbrel::parseBackendLocation(text);
    if (again.host != first.host || again.port != first.port || again.path != first.path ||
        again.secure != first.secure)
        std::abort();
    return 0;
}
