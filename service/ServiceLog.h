#pragma once

#include "gateway/StatusReporter.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>

namespace nimbrel
{

// The service's diagnostic lines and status texts, one line each, on standard error. When
// that is the system journal, each line carries the journal's priority prefix and no time
// stamp (the journal keeps its own); otherwise each starts with the local time.
class ServiceLog
{
public:
    using Clock = std::function<QDateTime()>;

    // The mode is chosen once, from $JOURNAL_STREAM and the descriptor as they are now.
    explicit ServiceLog(int fd = 2, Clock clock = {});

    void write(const QString &text, Severity severity) const;
    // A line only --verbose asks for: the journal's debug priority (<7>).
    void writeDebug(const QString &text) const;
    bool journalMode() const { return m_journal; }

    // The bytes that write() sends for one message: a line per line of the text (CR LF, CR
    // or LF), the further ones indented by two spaces.
    static QByteArray format(const QString &text, Severity severity, bool journal,
                             const QDateTime &now);
    // Whether $JOURNAL_STREAM names this descriptor's device and inode.
    static bool isJournalStream(int fd);

private:
    void send(const QByteArray &bytes) const;

    int m_fd;
    Clock m_clock;
    bool m_journal;
    bool m_socket;
};

} // namespace nimbrel
