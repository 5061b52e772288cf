#pragma once

#include <QString>
#include <QStringList>

namespace nimbrel::test
{

// One ordered record shared by several fakes, so that a test can check the order in which
// effects happened across the port, the timers, the socket and the view.
class EventJournal
{
public:
    void add(const QString &entry) { m_entries.append(entry); }
    const QStringList &entries() const { return m_entries; }
    void clear() { m_entries.clear(); }

private:
    QStringList m_entries;
};

inline void record(EventJournal *journal, const QString &entry)
{
    if (journal)
        journal->add(entry);
}

} // namespace nimbrel::test
