#include "uplink/ReplyReader.h"

#include "uplink/FormPost.h"

#include <QByteArrayList>
#include <QUrl>

namespace nimbrel
{

namespace
{

constexpr QByteArrayView kPasswordField = "feedpassword=";

// Where the head ends (after its blank line), within the bytes kept; -1 while it goes on.
qsizetype headEnd(const QByteArray &head)
{
    const qsizetype crlf = head.indexOf("\r\n\r\n");
    const qsizetype lf = head.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

} // namespace

void ReplyReader::feed(QByteArrayView bytes)
{
    m_received += bytes.size();
    const qsizetype room = kHeadLimit - m_head.size();
    if (room > 0)
        m_head.append(bytes.first(qMin(room, bytes.size())));
}

bool ReplyReader::statusLineComplete() const
{
    return m_head.contains('\n') || m_head.size() >= kStatusLineLimit;
}

QByteArray ReplyReader::statusLine() const
{
    const qsizetype end = m_head.indexOf('\n');
    QByteArray line = (end < 0 ? m_head : m_head.first(end)).left(kStatusLineLimit);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

std::optional<qint64> ReplyReader::contentLength(qsizetype end) const
{
    const QByteArrayList lines = m_head.first(end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 ||
            line.first(colon).trimmed().compare("content-length", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray digits = line.sliced(colon + 1).trimmed();
        bool ok = false;
        const qint64 length = digits.toLongLong(&ok);
        const bool plain =
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok && plain && !digits.isEmpty())
            return length;
        return std::nullopt; // a length that is no number: read to the close
    }
    return std::nullopt;
}

bool ReplyReader::complete() const
{
    if (m_received >= kReplyLimit)
        return true;
    const qsizetype end = headEnd(m_head);
    if (end < 0)
        return m_head.size() >= kHeadLimit;
    const std::optional<qint64> length = contentLength(end);
    return length && m_received - end >= *length;
}

QString maskedReply(QByteArrayView start, QByteArrayView request)
{
    QByteArray text = start.toByteArray();
    // The value as the request sent it, and as a backend that decodes it would echo it.
    const qsizetype body = request.indexOf("\r\n\r\n");
    QByteArrayList secrets;
    if (body >= 0) {
        for (const QByteArray &pair : request.sliced(body + 4).toByteArray().split('&')) {
            if (!pair.startsWith(kPasswordField))
                continue;
            const QByteArray sent = pair.sliced(kPasswordField.size());
            QByteArray plus = sent;
            const QString password = QUrl::fromPercentEncoding(plus.replace('+', ' '));
            secrets << sent << password.toUtf8();
            // A backend on the files' code page would echo it in Latin-1.
            if (std::all_of(password.begin(), password.end(),
                            [](QChar c) { return c.unicode() <= 0xFF; }))
                secrets << password.toLatin1();
        }
    }
    for (const QByteArray &secret : std::as_const(secrets)) {
        if (!secret.isEmpty())
            text.replace(secret, kPasswordMask);
    }
    // A field of that name, whatever it holds (a password cut at the bound, say).
    for (qsizetype at = text.indexOf(kPasswordField); at >= 0;
         at = text.indexOf(kPasswordField, at + 1)) {
        const qsizetype from = at + kPasswordField.size();
        qsizetype to = from;
        while (to < text.size() && text[to] != '&' && text[to] != '\r' && text[to] != '\n' &&
               text[to] != ' ')
            ++to;
        text.replace(from, to - from, kPasswordMask);
    }
    // The reply's code page is the wire's, Latin-1.
    return QString::fromLatin1(text);
}

} // namespace nimbrel
