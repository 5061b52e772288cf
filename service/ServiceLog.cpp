#include "service/ServiceLog.h"

#include "gateway/PacketLog.h"
#include "uplink/FormPost.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel
{

namespace
{

const char *priority(Severity severity)
{
    switch (severity) {
    case Severity::Failure:
        return "<3>";
    case Severity::Warning:
        return "<4>";
    case Severity::Info:
        break;
    }
    return "<6>";
}

bool needsEscape(QChar c)
{
    // C0, DEL and C1: the control characters.
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u < 0xA0) || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// A line's text with its control characters (C0, DEL, C1) as \xNN, and the two Unicode
// line breaks, which some readers honour, as \uNNNN.
QByteArray escapedUtf8(QStringView line)
{
    if (std::none_of(line.begin(), line.end(), needsEscape))
        return line.toUtf8();
    QString out;
    out.reserve(line.size() + 8);
    for (const QChar c : line) {
        if (!needsEscape(c))
            out += c;
        else if (c.unicode() < 0x100)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out.toUtf8();
}

bool isSocket(int fd)
{
    struct stat st {
    };
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

ServiceLog::ServiceLog(int fd, Clock clock)
    : m_fd(fd),
      m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      m_journal(isJournalStream(fd)), m_socket(isSocket(fd))
{
}

void ServiceLog::write(const QString &text, Severity severity) const
{
    send(format(shown(text, m_secrets), severity, m_journal,
                m_journal ? QByteArray() : stamp(m_clock())));
}

void ServiceLog::writeDebug(const QString &text) const
{
    QByteArray bytes = format(shown(text, m_secrets), Severity::Info, m_journal,
                              m_journal ? QByteArray() : stamp(m_clock()));
    // In the journal every line starts with its priority: the informational one becomes the
    // debug one. Elsewhere a debug line reads as any other.
    for (qsizetype at = 0; m_journal && at < bytes.size();) {
        if (bytes.sliced(at).startsWith("<6>"))
            bytes[at + 1] = '7';
        const qsizetype end = bytes.indexOf('\n', at);
        if (end < 0)
            break;
        at = end + 1;
    }
    send(bytes);
}

void ServiceLog::send(const QByteArray &bytes) const
{
    // One write per message, so lines of two writers do not interleave. The journal's stream
    // is a socket: a journal that has let go of it must not end the program with SIGPIPE.
    qsizetype done = 0;
    const bool socket = m_socket;
    while (done < bytes.size()) {
        const char *from = bytes.constData() + done;
        const size_t size = size_t(bytes.size() - done);
#ifdef MSG_NOSIGNAL
        const ssize_t n =
            socket ? ::send(m_fd, from, size, MSG_NOSIGNAL) : ::write(m_fd, from, size);
#else
        const ssize_t n = ::write(m_fd, from, size);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to report to
        done += n;
    }
}

QByteArray ServiceLog::stamp(const QDateTime &now) const
{
    const qint64 ms = now.toMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const bool utc = now.timeSpec() == Qt::UTC;
    const int offset = utc ? 0 : now.offsetFromUtc();
    if (m_stamp.isEmpty() || second != m_stampSecond || utc != m_stampUtc ||
        offset != m_stampOffset) {
        m_stamp = isoTimestamp(now).toUtf8();
        m_stampSecond = second;
        m_stampUtc = utc;
        m_stampOffset = offset;
    }
    return m_stamp;
}

QByteArray ServiceLog::format(const QString &text, Severity severity, bool journal,
                              const QDateTime &now)
{
    return format(text, severity, journal, journal ? QByteArray() : isoTimestamp(now).toUtf8());
}

QByteArray ServiceLog::format(const QString &text, Severity severity, bool journal,
                              const QByteArray &stamp)
{
    const QByteArray head = journal ? QByteArray(priority(severity)) : stamp + ' ';
    const QByteArray further = journal ? head + "  " : QByteArray("  ");
    QByteArray out;
    out.reserve(head.size() + text.size() + 8);
    // CR LF, CR or LF end a line; a message that ends with a line end is still one line.
    qsizetype from = 0;
    for (;;) {
        qsizetype end = from;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        out += from == 0 ? head : further;
        out += escapedUtf8(QStringView(text).sliced(from, end - from));
        out += '\n';
        if (end == text.size())
            break;
        from =
            end + (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n' ? 2 : 1);
        if (from == text.size())
            break;
    }
    return out;
}

void ServiceLog::addSecret(const QString &secret)
{
    // A password of a few characters stands in many a count and word of the log; the
    // uplink masks it in what it logs of a reply already.
    // Each reload hands the password again: kept once, or every line pays for every reload.
    if (secret.size() < kMinSecretLength || m_secrets.contains(secret))
        return;
    m_secrets << secret;
    const QString encoded = QString::fromLatin1(formEncode(secret));
    if (encoded != secret)
        m_secrets << encoded;
}

QString ServiceLog::shown(const QString &text, const QStringList &secrets)
{
    QString out = text;
    for (const QString &secret : secrets)
        out.replace(secret, QLatin1String(kPasswordMask));
    if (out.size() > kMessageLimit)
        out = out.first(kMessageLimit) +
              QStringLiteral(" [%1 more characters not shown]").arg(out.size() - kMessageLimit);
    return out;
}

bool ServiceLog::isJournalStream(int fd)
{
    const QByteArray value = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = value.indexOf(':');
    if (colon <= 0)
        return false;
    bool devOk = false;
    bool inoOk = false;
    const qulonglong dev = value.left(colon).toULongLong(&devOk);
    const qulonglong ino = value.mid(colon + 1).toULongLong(&inoOk);
    struct stat st {
    };
    if (!devOk || !inoOk || ::fstat(fd, &st) != 0)
        return false;
    return qulonglong(st.st_dev) == dev && qulonglong(st.st_ino) == ino;
}

} // namespace nimbrel
