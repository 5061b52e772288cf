// The metrics responder's reply to any request head: never a crash, always one whole
// HTTP/1.x reply whose Content-Length is what its body holds (none for HEAD).
#include "platform/HttpResponder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static nimbrel::HttpResponder *responder = [] {
        auto *r = new nimbrel::HttpResponder();
        r->addPage("/metrics", {"text/plain", [] { return QByteArray("a 1\n"); }});
        r->addPage("/", {"text/html", [] { return QByteArray("<p>x</p>\n"); }});
        return r;
    }();
    const QByteArray head(reinterpret_cast<const char *>(data), qsizetype(size));
    bool keepAlive = true;
    const QByteArray reply = responder->reply(head, &keepAlive);
    const qsizetype end = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.") || end < 0)
        std::abort();
    const qsizetype at = reply.indexOf("\r\nContent-Length: ");
    if (at < 0 || at > end)
        std::abort();
    const qint64 length = reply.mid(at + 18, reply.indexOf('\r', at + 18) - at - 18).toLongLong();
    const qint64 body = reply.size() - end - 4;
    if (body != length && !(head.startsWith("HEAD ") && body == 0))
        std::abort();
    if (keepAlive == reply.contains("\r\nConnection: close\r\n"))
        std::abort();
    return 0;
}
