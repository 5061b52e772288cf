#pragma once

#include "platform/Timer.h"
#include "tests/support/EventJournal.h"

namespace nimbrel::test
{

// A timer that ticks only when the test says so.
class FakeTimer : public Timer
{
public:
    explicit FakeTimer(const QString &name = QStringLiteral("timer"),
                       EventJournal *journal = nullptr)
        : m_name(name), m_journal(journal)
    {
    }

    void setInterval(int ms) override
    {
        m_interval = ms;
        record(m_journal, m_name + QStringLiteral(" interval ") + QString::number(ms));
    }
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override
    {
        m_enabled = enabled;
        record(m_journal, m_name + (enabled ? QStringLiteral(" on") : QStringLiteral(" off")));
    }
    bool enabled() const override { return m_enabled; }

    // Ticks once if enabled with a non-zero interval, as a real timer would; says whether.
    bool fire()
    {
        if (!m_enabled || m_interval == 0)
            return false;
        emit tick();
        return true;
    }

private:
    QString m_name;
    EventJournal *m_journal;
    int m_interval = 0;
    bool m_enabled = false;
};

} // namespace nimbrel::test
