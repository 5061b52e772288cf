#include "uplink/ReplyReader.h"

#include "uplink/FormPost.h"
#include "uplink/ReplyStatus.h"

#include <QUrl>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nimbrel
{

namespace
{

constexpr QByteArrayView kPasswordField = "feedpassword=";

// Where the head ends (after its blank line), within the bytes kept; -1 while it goes on.
// Looked for from from on: an end that the first from + 3 bytes do not hold starts there
// or later.
qsizetype headEnd(const QByteArray &head, qsizetype from)
{
    // One pass over the line ends for either blank line, "\r\n\r\n" or "\n\n": whichever
    // starts first also ends first.
    const char *const data = head.constData();
    const qsizetype size = head.size();
    for (qsizetype at = std::max<qsizetype>(from, 0) + 1; at < size; ++at) {
        const void *lf = std::memchr(data + at, '\n', size_t(size - at));
        if (!lf)
            break;
        at = static_cast<const char *>(lf) - data;
        if (data[at - 1] == '\n' || (at - 3 >= from && data[at - 1] == '\r' &&
                                     data[at - 2] == '\n' && data[at - 3] == '\r'))
            return at + 1;
    }
    return -1;
}

// The length that the first Content-Length line of the head names; none when it names no
// number, or the head has no such line.
std::optional<qint64> contentLength(QByteArrayView head)
{
    // The first line is the status line, no header.
    for (qsizetype end = head.indexOf('\n'); end >= 0;) {
        const qsizetype start = end + 1;
        end = head.indexOf('\n', start);
        const QByteArrayView line = head.sliced(start, (end < 0 ? head.size() : end) - start);
        constexpr QByteArrayView kName = "content-length";
        const qsizetype colon = line.indexOf(':');
        if (colon < qsizetype(kName.size()))
            continue;
        const QByteArrayView name = line.first(colon).trimmed();
        if (name.size() != kName.size() || name.compare(kName, Qt::CaseInsensitive) != 0)
            continue;
        const QByteArrayView digits = line.sliced(colon + 1).trimmed();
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

// The value the request gave the feed password as sent, and as a backend that decodes it
// would echo it (UTF-8, and Latin-1 on the files' code page).
// Where the request's body starts, after its blank line; -1 without one. Asked of every
// reply's reason phrase: memchr's pass, not the general search's rolling hash.
qsizetype bodyStart(QByteArrayView request)
{
    const char *const data = request.data();
    const qsizetype size = request.size();
    for (qsizetype at = 0; at + 4 <= size; ++at) {
        const void *cr = std::memchr(data + at, '\r', size_t(size - at));
        if (!cr)
            break;
        at = static_cast<const char *>(cr) - data;
        if (at + 4 <= size && std::memcmp(data + at, "\r\n\r\n", 4) == 0)
            return at + 4;
    }
    return -1;
}

std::vector<QByteArray> passwordForms(QByteArrayView request)
{
    std::vector<QByteArray> forms;
    const qsizetype body = bodyStart(request);
    QByteArrayView rest = body < 0 ? QByteArrayView() : request.sliced(body);
    while (!rest.isEmpty()) {
        const qsizetype amp = rest.indexOf('&');
        const QByteArrayView pair = amp < 0 ? rest : rest.first(amp);
        rest = amp < 0 ? QByteArrayView() : rest.sliced(amp + 1);
        if (!pair.startsWith(kPasswordField) || pair.size() == kPasswordField.size())
            continue;
        const QByteArrayView sent = pair.sliced(kPasswordField.size());
        forms.push_back(sent.toByteArray());
        if (!sent.contains('%') && !sent.contains('+'))
            continue; // decoded, it reads the same
        QByteArray plus = sent.toByteArray();
        const QString password = QUrl::fromPercentEncoding(plus.replace('+', ' '));
        if (password.isEmpty())
            continue;
        forms.push_back(password.toUtf8());
        if (std::all_of(password.begin(), password.end(),
                        [](QChar c) { return c.unicode() <= 0xFF; }))
            forms.push_back(password.toLatin1());
    }
    return forms;
}

bool isInterim(QByteArrayView head)
{
    const qsizetype end = head.indexOf('\n');
    if (end < 0)
        return false;
    QByteArrayView line = head.first(end);
    if (line.endsWith('\r'))
        line.chop(1);
    const auto code = httpStatusCode(line);
    return code && *code >= 100 && *code <= 199;
}

} // namespace

void ReplyReader::feed(QByteArrayView bytes)
{
    m_received += bytes.size();
    const qsizetype room = kHeadLimit - m_head.size();
    if (room <= 0 || bytes.isEmpty())
        return;
    const qsizetype from = qMax(m_head.size() - 3, qsizetype(0));
    m_head.append(bytes.first(qMin(room, bytes.size())));
    // The head's end stays where it was found, and its length with it: both are looked for
    // once, and only in what came since.
    if (m_headEnd < 0) {
        m_headEnd = headEnd(m_head, qMax(from, m_finalAt));
        // An interim reply's head within kStatusLineLimit: a longer one is judged as it stands.
        while (m_headEnd >= 0 && m_headEnd - m_finalAt < kStatusLineLimit &&
               isInterim(finalHead())) {
            m_finalAt = m_headEnd;
            m_headEnd = headEnd(m_head, m_finalAt);
        }
        if (m_headEnd >= 0)
            m_length =
                contentLength(QByteArrayView(m_head).sliced(m_finalAt, m_headEnd - m_finalAt));
    }
}

bool ReplyReader::interimPending() const
{
    return m_headEnd < 0 && finalHead().size() < kStatusLineLimit && isInterim(finalHead());
}

bool ReplyReader::statusLineComplete() const
{
    const QByteArrayView head = finalHead();
    return (head.contains('\n') && !interimPending()) || head.size() >= kStatusLineLimit;
}

QByteArray ReplyReader::statusLine(qsizetype limit) const
{
    const QByteArrayView head = finalHead();
    const qsizetype end = head.indexOf('\n');
    const QByteArrayView whole = end < 0 ? head : head.first(end);
    QByteArray line = whole.first(qMin(limit, whole.size())).toByteArray();
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool ReplyReader::complete() const
{
    if (m_received >= kReplyLimit)
        return true;
    if (m_headEnd < 0)
        return m_head.size() >= kHeadLimit;
    return m_length && m_received - m_headEnd >= *m_length;
}

QByteArray passwordMasked(QByteArrayView text, QByteArrayView request)
{
    QByteArray out = text.toByteArray();
    for (const QByteArray &form : passwordForms(request))
        out.replace(form, kPasswordMask);
    // A field of that name, whatever it holds (a password cut at the bound, say).
    for (qsizetype at = out.indexOf(kPasswordField); at >= 0;
         at = out.indexOf(kPasswordField, at + 1)) {
        const qsizetype from = at + kPasswordField.size();
        qsizetype to = from;
        while (to < out.size() && out[to] != '&' && out[to] != '\r' && out[to] != '\n' &&
               out[to] != ' ')
            ++to;
        out.replace(from, to - from, kPasswordMask);
    }
    return out;
}

QByteArray passwordMaskedToCut(QByteArrayView start, QByteArrayView request)
{
    QByteArray out = passwordMasked(start, request);
    // A connection given up or broken while the password was coming ends the bytes with its
    // first characters. Fewer than three say little, and a whole reply may end so by chance.
    constexpr qsizetype kShortestHidden = 3;
    for (const QByteArray &form : passwordForms(request)) {
        for (qsizetype length = form.size() - 1; length >= kShortestHidden; --length) {
            if (out.endsWith(QByteArrayView(form).first(length))) {
                out.replace(out.size() - length, length, kPasswordMask);
                break;
            }
        }
    }
    return out;
}

QString maskedReply(QByteArrayView start, QByteArrayView request)
{
    // The reply's code page is the wire's, Latin-1.
    return QString::fromLatin1(passwordMaskedToCut(start, request));
}

} // namespace nimbrel
