#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

class Gateway;
struct PostFailure;
struct StartRefusal;
struct Statistics;

enum class Severity { Info, Warning, Failure };
// Counts: the counts since Start, which sum up what the texts before them told; a front end
// that keeps a line per event may leave them to its verbose mode.
enum class StatusKind { Event, Counts };

// The status texts of a refused Start and of a failed post.
QString startRefusalText(const StartRefusal &refusal);
QString postFailureText(const PostFailure &failure);
// "retry in 10 s", "retry in 5 min".
QString retryText(qint64 ms);
// "Total saved: 3", or "Total saved: 3, not posted: 1" once a reading has been given up.
QString countsText(const Statistics &counts);

// The gateway's events and the settings files' outcomes in the operator's words: the
// status texts that the window's status area and the service's output show.
class StatusReporter : public QObject
{
    Q_OBJECT
public:
    explicit StatusReporter(Gateway &gateway, QObject *parent = nullptr);

    // Whether the counts texts are built and said at all; a front end that shows them
    // nowhere spares their making after every reading. On by default.
    void setCountsWanted(bool wanted) { m_countsWanted = wanted; }
    // While the device is lost or waited for, the last word of it; empty while it runs. Said
    // once, so a front end's own later texts keep it in front, as the counts do.
    QString deviceText() const
    {
        return m_deviceLostText.isEmpty() ? m_waitingText : m_deviceLostText;
    }

signals:
    void status(const QString &text, nimbrel::Severity severity,
                nimbrel::StatusKind kind = nimbrel::StatusKind::Event);

private:
    Gateway &m_gateway;
    bool m_countsWanted = true;
    // The last wait for the device said: the same words again are no news.
    QString m_waitingText;
    // While the device is lost, the last word of it, kept beside the counts.
    QString m_deviceLostText;
    // While the log file takes no lines, its last failure, kept beside the counts.
    QString m_logFileText;
};

} // namespace nimbrel
