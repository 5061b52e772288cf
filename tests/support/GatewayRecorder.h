#pragma once

#include "gateway/Gateway.h"
#include "gateway/StatusReporter.h"
#include "tests/support/EventJournal.h"
#include "uplink/Uplink.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>

namespace nimbrel::test
{

// Records what a front end would show of the gateway: every diagnostic line, the status
// texts in the window's words, and the Start button as the window sets it. The log follows
// the Debug window's rule: a message is kept only while the window is visible, newest first.
class GatewayRecorder
{
public:
    explicit GatewayRecorder(EventJournal *journal = nullptr, bool debugVisible = true)
        : m_journal(journal), m_debugVisible(debugVisible)
    {
    }

    QStringList messages; // the diagnostic lines, oldest first, visible or not
    // Bounds for long runs: only the last keptMessages lines, each cut to keptLength
    // characters (0: no bound).
    int keptMessages = 0;
    int keptLength = 0;
    qint64 messageCount = 0;
    qsizetype longestMessage = 0;
    QStringList statuses;
    QList<Severity> severities;
    QList<Reading> readings;
    QString buttonCaption = QStringLiteral("Start");
    bool buttonEnabled = true;
    // Every diagnostic line is also handed here when set (a real Debug window, say).
    std::function<void(const QString &)> sink;

    void attach(Gateway &gateway)
    {
        m_reporter = std::make_unique<StatusReporter>(gateway);
        QObject::connect(&gateway, &Gateway::debugMessage, &m_context,
                         [this](const QString &info) { debugMessage(info); });
        QObject::connect(m_reporter.get(), &StatusReporter::status, &m_context,
                         [this](const QString &text, Severity severity) {
                             record(m_journal, QStringLiteral("status ") + text);
                             statuses.append(text);
                             severities.append(severity);
                         });
        QObject::connect(&gateway, &Gateway::starting, &m_context,
                         [this] { setButton(QStringLiteral("Logging..."), false); });
        const auto startEnabled = [this] { setButton(QStringLiteral("Start"), true); };
        QObject::connect(&gateway, &Gateway::startRefused, &m_context, startEnabled);
        QObject::connect(&gateway, &Gateway::stopped, &m_context, startEnabled);
        QObject::connect(&gateway, &Gateway::packetAccepted, &m_context,
                         [this](const Reading &reading) { readings.append(reading); });
    }

    // The uplink alone: the log lines (none of the other parts write while the cycle is
    // stopped), and its outcomes as the status area words them.
    void attachUplink(Gateway &gateway, Uplink &uplink)
    {
        QObject::connect(&gateway, &Gateway::debugMessage, &m_context,
                         [this](const QString &info) { debugMessage(info); });
        QObject::connect(&uplink, &Uplink::failed, &m_context, [this](const PostFailure &f) {
            record(m_journal, QStringLiteral("status ") + postFailureText(f));
            statuses.append(postFailureText(f));
            severities.append(Severity::Failure);
        });
    }

    // The reporter that attach() made.
    StatusReporter &reporter() { return *m_reporter; }
    void setDebugWindowVisible(bool visible) { m_debugVisible = visible; }
    bool debugWindowVisible() const { return m_debugVisible; }
    // The Debug window's text.
    const QString &log() const { return m_log; }
    QString status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    int statusCount(const QString &text) const { return int(statuses.count(text)); }
    bool logged(const QString &prefix) const
    {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const QString &m) { return m.startsWith(prefix); });
    }
    void clear()
    {
        messages.clear();
        statuses.clear();
        severities.clear();
        readings.clear();
    }

private:
    void debugMessage(const QString &info)
    {
        record(m_journal, QStringLiteral("debug ") + info);
        ++messageCount;
        longestMessage = std::max(longestMessage, info.size());
        messages.append(keptLength > 0 ? info.left(keptLength) : info);
        if (keptMessages > 0 && messages.size() > keptMessages)
            messages.removeFirst();
        if (m_debugVisible)
            m_log.prepend(info + QStringLiteral("\r\n"));
        if (sink)
            sink(info);
    }
    void setButton(const QString &caption, bool enabled)
    {
        record(m_journal,
               QStringLiteral("button %1 %2")
                   .arg(caption, enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        buttonCaption = caption;
        buttonEnabled = enabled;
    }

    EventJournal *m_journal;
    bool m_debugVisible;
    QString m_log;
    QObject m_context;
    std::unique_ptr<StatusReporter> m_reporter;
};

} // namespace nimbrel::test
