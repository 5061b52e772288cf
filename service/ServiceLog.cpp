#include "service/ServiceLog.h"

#include "gateway/PacketLog.h"

#include <QStringList>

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
    send(format(text, severity, m_journal, m_journal ? QDateTime() : m_clock()));
}

void ServiceLog::writeDebug(const QString &text) const
{
    QByteArray bytes = format(text, Severity::Info, m_journal, m_journal ? QDateTime() : m_clock());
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

QByteArray ServiceLog::format(const QString &text, Severity severity, bool journal,
                              const QDateTime &now)
{
    // CR LF, CR or LF end a line.
    QStringList lines;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        lines << text.sliced(from, i - from);
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        from = i + 1;
    }
    lines << text.sliced(from);
    // A message that ends with a line end is still one line.
    if (lines.size() > 1 && lines.constLast().isEmpty())
        lines.removeLast();

    const QByteArray head =
        journal ? QByteArray(priority(severity)) : isoTimestamp(now).toUtf8() + ' ';
    const QByteArray further = journal ? head + "  " : QByteArray("  ");
    QByteArray out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        out += i == 0 ? head : further;
        out += lines.at(i).toUtf8();
        out += '\n';
    }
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
