#pragma once

#include "gateway/GatewayView.h"
#include "tests/support/EventJournal.h"

#include <QStringList>

namespace nimbrel::test
{

// Records what the core shows the operator. The log follows the Debug window's rule: a
// message is kept only while the window is visible, newest first.
class RecordingView : public GatewayView
{
public:
    explicit RecordingView(EventJournal *journal = nullptr, bool debugVisible = true)
        : m_journal(journal), m_debugVisible(debugVisible)
    {
    }

    QStringList messages; // every debugMessage call, oldest first, visible or not
    QStringList statuses;
    QString buttonCaption = QStringLiteral("Start");
    bool buttonEnabled = true;
    int showCount = 0;

    void debugMessage(const QString &info) override
    {
        record(m_journal, QStringLiteral("debug ") + info);
        messages.append(info);
        if (m_debugVisible)
            m_log.prepend(info + QStringLiteral("\r\n"));
    }
    void setStatus(const QString &text) override
    {
        record(m_journal, QStringLiteral("status ") + text);
        statuses.append(text);
    }
    void setStartButton(const QString &caption, bool enabled) override
    {
        record(m_journal,
               QStringLiteral("button %1 %2")
                   .arg(caption, enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        buttonCaption = caption;
        buttonEnabled = enabled;
    }
    bool debugWindowVisible() const override { return m_debugVisible; }
    void showDebugWindow() override
    {
        record(m_journal, QStringLiteral("show debug window"));
        ++showCount;
        m_debugVisible = true;
    }

    void setDebugWindowVisible(bool visible) { m_debugVisible = visible; }
    // The Debug window's text.
    const QString &log() const { return m_log; }
    QString status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    bool logged(const QString &prefix) const
    {
        for (const QString &m : messages)
            if (m.startsWith(prefix))
                return true;
        return false;
    }

private:
    EventJournal *m_journal;
    bool m_debugVisible;
    QString m_log;
};

} // namespace nimbrel::test
