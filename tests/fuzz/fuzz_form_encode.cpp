// Decoding the encoded form text with a decoder of its own gives back the input's UTF-8,
// and the encoding holds only the characters the form encoding may produce.
#include "uplink/FormPost.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower-case hex is not what the encoder writes
}

std::string decode(const QByteArray &encoded)
{
    std::string out;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= encoded.size())
                std::abort(); // a cut-off escape
            const int hi = hexValue(encoded[i + 1]);
            const int lo = hexValue(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                std::abort();
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
                               c == '_';
            if (!plain)
                std::abort();
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QByteArray encoded = nimbrel::formEncode(text);
    const QByteArray utf8 = text.toUtf8();
    if (decode(encoded) != std::string(utf8.constData(), static_cast<size_t>(utf8.size())))
        std::abort();
    return 0;
}
