#pragma once

#include "gateway/StatusReporter.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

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

    // Longer messages are cut here: a peer decides what some of them hold.
    static constexpr qsizetype kMessageLimit = 8 * 1024;
    static constexpr qsizetype kMinSecretLength = 4;

    void write(const QString &text, Severity severity) const;
    // A line only --verbose asks for: the journal's debug priority (<7>).
    void writeDebug(const QString &text) const;
    bool journalMode() const { return m_journal; }
    // From now on, the secret (the feed password) is masked in every message, as it stands
    // and form-encoded. One shorter than kMinSecretLength is not masked.
    void addSecret(const QString &secret);
    const QStringList &secrets() const { return m_secrets; }

    // The bytes that write() sends for one message: a line per line of the text (CR LF, CR
    // or LF), the further ones indented by two spaces. Every other control character, of a
    // device's bytes or a backend's reply, is written as \xNN, so that no terminal or
    // journal reader takes it for a command.
    static QByteArray format(const QString &text, Severity severity, bool journal,
                             const QDateTime &now);
    // Whether $JOURNAL_STREAM names this descriptor's device and inode.
    static bool isJournalStream(int fd);
    // The text cut to kMessageLimit characters, each secret masked.
    static QString shown(const QString &text, const QStringList &secrets);
    // The same with this log's secrets: for what leaves the program by another way.
    QString shown(const QString &text) const { return shown(text, m_secrets); }

private:
    void send(const QByteArray &bytes) const;
    static QByteArray format(const QString &text, Severity severity, bool journal,
                             const QByteArray &stamp);
    // The time-stamp text of the second it was made for: lines of one second share it.
    QByteArray stamp(const QDateTime &now) const;

    int m_fd;
    Clock m_clock;
    bool m_journal;
    bool m_socket;
    QStringList m_secrets;
    mutable qint64 m_stampSecond = -1;
    mutable int m_stampOffset = 0;
    mutable bool m_stampUtc = false;
    mutable QByteArray m_stamp;
};

} // namespace nimbrel
