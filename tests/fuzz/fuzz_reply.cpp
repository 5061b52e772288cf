// Any bytes as a backend's reply, in pieces of any size: what is kept stays within its bounds,
// the reply's end is found the same however it is cut, and the feed password the request
// gave never shows in what is logged. The input is the password, a NUL, then the reply; the
// first byte of the reply also picks the pieces' sizes.
#include "uplink/FormPost.h"
#include "uplink/ReplyReader.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace nimbrel;

namespace
{

struct ReplyTaken {
    bool statusLineComplete = false;
    QByteArray statusLine;
    bool complete = false;
};

// Feeds the reply in pieces; complete() and the status line must not change once they hold.
ReplyTaken read(const QByteArray &reply, unsigned seed, ReplyReader *reader)
{
    ReplyTaken r;
    qsizetype at = 0;
    while (at < reply.size()) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype piece = qMin<qsizetype>(reply.size() - at, 1 + (seed >> 16) % 97);
        reader->feed(QByteArrayView(reply).sliced(at, piece));
        at += piece;
        if (r.complete && !reader->complete())
            std::abort();
        if (r.statusLineComplete && reader->statusLine() != r.statusLine)
            std::abort();
        r.complete = reader->complete();
        r.statusLineComplete = reader->statusLineComplete();
        if (r.statusLineComplete)
            r.statusLine = reader->statusLine();
    }
    if (reader->received() != reply.size() || reader->start().size() > ReplyReader::kLoggedLimit ||
        reader->statusLine().size() > ReplyReader::kStatusLineLimit)
        std::abort();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype nul = input.indexOf('\0');
    const QByteArray password = nul < 0 ? QByteArray() : input.left(nul);
    const QByteArray reply = nul < 0 ? input : input.mid(nul + 1);

    ReplyReader whole;
    whole.feed(reply);
    ReplyReader cut;
    const ReplyTaken pieces = read(reply, reply.isEmpty() ? 0u : uint8_t(reply[0]), &cut);
    // Where the reply ends does not depend on how it was cut.
    if (pieces.complete != whole.complete() || cut.statusLine() != whole.statusLine() ||
        cut.start() != whole.start())
        std::abort();

    const QString secret = QString::fromLatin1(password);
    const QByteArray request =
        "POST / HTTP/1.0\r\nHost: h\r\n\r\nuser=u&feed=f&feedpassword=" + formEncode(secret) +
        "&t=1";
    const QString logged = maskedReply(whole.start(), request);
    // The mask is made of asterisks and stands after the field's name: a password that
    // could be made of those can show again without leaking anything.
    const bool maskable = !secret.isEmpty() && !secret.contains(QLatin1Char('*')) &&
                          !QStringLiteral("feedpassword=").contains(secret);
    if (maskable &&
        (logged.contains(secret) || logged.contains(QString::fromLatin1(formEncode(secret)))))
        std::abort();
    return 0;
}
