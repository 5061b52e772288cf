#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace nimbrel
{

// The backend's reply as it comes in, in pieces of any size: what is kept of it is bounded,
// and it tells when the exchange is over without waiting for the close. Pure, so that any
// bytes can be fed to it.
class ReplyReader
{
public:
    // Past this, the rest of a reply is not read: the verdict stands on its status line.
    static constexpr qint64 kReplyLimit = 64 * 1024;
    // The status line and the header lines stand within this.
    static constexpr qsizetype kHeadLimit = 8 * 1024;
    // A first line longer than this is no status line.
    static constexpr qsizetype kStatusLineLimit = 1024;
    // What the log shows of a reply.
    static constexpr qsizetype kLoggedLimit = 1024;

    void feed(QByteArrayView bytes);
    // Ready for the next reply; the buffer is kept from one post to the next.
    void reset()
    {
        m_head.resize(0);
        m_received = 0;
        m_headEnd = -1;
        m_length.reset();
        m_finalAt = 0;
    }

    // Every byte fed, also those past the bounds.
    qint64 received() const { return m_received; }
    // The first line has ended, or has grown past kStatusLineLimit. Interim (1xx) replies
    // ahead of the final one are passed over, once their heads are in.
    bool statusLineComplete() const;
    // The first line without its line end, at most limit bytes.
    QByteArray statusLine(qsizetype limit = kStatusLineLimit) const;
    // The status line, the header lines and as many bytes of body as Content-Length names
    // are in; or a bound was reached. Without Content-Length, only the close ends a reply.
    bool complete() const;
    // The first kHeadLimit bytes of the reply: what is masked before it is cut to be shown.
    QByteArrayView head() const { return m_head; }
    // The first kLoggedLimit bytes of the reply.
    QByteArrayView start() const
    {
        return QByteArrayView(m_head).first(qMin(m_head.size(), kLoggedLimit));
    }

private:
    QByteArray m_head; // the first kHeadLimit bytes
    qint64 m_received = 0;
    qsizetype m_headEnd = -1;       // just past the head's blank line, once it is in m_head
    std::optional<qint64> m_length; // what Content-Length names, once the head is in
    qsizetype m_finalAt = 0;        // where the reply after any interim ones begins
    QByteArrayView finalHead() const { return QByteArrayView(m_head).sliced(m_finalAt); }
    // The first line is a 1xx status line whose head has not ended yet.
    bool interimPending() const;
};

// Bytes of a reply with the value the request gave the feed password (as sent, and decoded)
// masked wherever it stands, as is any value of a feedpassword field.
QByteArray passwordMasked(QByteArrayView text, QByteArrayView request);
// The same for bytes that may end inside an echo of the password, as what came of a reply
// so far does: a trailing start of it is masked too.
QByteArray passwordMaskedToCut(QByteArrayView start, QByteArrayView request);
// What the log shows of a reply's first bytes: those bytes masked, read as Latin-1; they
// may end inside an echo of the password, whose first characters are masked too.
QString maskedReply(QByteArrayView start, QByteArrayView request);

} // namespace nimbrel
