#pragma once

#include "gateway/GatewayEvents.h"
#include "gateway/Statistics.h"
#include "uplink/ParseUrl.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace nimbrel
{

class DiagnosticSink;
class GatewaySignals;
class Timer;
class Uplink;

// Hands posts to the uplink one at a time, in order, and sees each reading through: a post
// that may not have reached the service goes out again, the same bytes, after 5 s, 10 s,
// 20 s … up to 5 minutes, until it is accepted or refused. A newer reading replaces one
// that still waits; what is given up is logged with its values. Each end and each failed
// attempt of a reading leaves as outcome(); the Test command's post has none and is not
// retried.
class Delivery : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFirstRetryMs = 5000;
    static constexpr int kLongestRetryMs = 5 * 60 * 1000;
    static constexpr int kReplyWaitMs = 30000;

    // Accepted, failed and given-up posts are told as the gateway's signals.
    Delivery(Uplink &uplink, Timer &retryTimer, Timer &replyTimer, GatewaySignals &events,
             DiagnosticSink &log, QObject *parent = nullptr);

    // A reading's post; reading is empty for the Test command's.
    void submit(const QByteArray &request, const QString &loggedCopy, const BackendAddress &address,
                const Reading &reading, bool test);
    // A new run: what fails from now on may be sent again.
    void startRun();
    // Gives up the readings that wait for a retry or for their turn; what is in flight goes
    // on, and so does a Test post that waits.
    void dropWaiting(DropCause cause);
    // Gives up everything, the post in flight included.
    void dropAll(DropCause cause);

    bool idle() const { return !m_current && !m_retry && m_queue.empty(); }
    // Readings in flight, waiting for their turn or for a retry.
    int pendingReadings() const;

    // When the next try follows a failed attempt (1 for the first failure).
    static int retryDelayMs(int failedAttempts);
    // Whether the service may not have taken the post, so that sending it again is right.
    static bool mayRetry(const PostFailure &failure);

signals:
    // What became of a reading, or of its latest attempt; outcome.at is left for the
    // gateway's clock. Follows the gateway's signal that tells the same.
    void outcome(const nimbrel::Reading &reading, const nimbrel::LastOutcome &outcome);
    // A reading's post goes out again.
    void resent(const nimbrel::Reading &reading);
    // pendingReadings() may have changed.
    void pendingChanged();

private:
    struct Job {
        QByteArray request;
        QString loggedCopy;
        BackendAddress address;
        Reading reading;
        bool test = false;
        int failures = 0;
        PostFailure lastFailure; // of the latest attempt, for a refusal's outcome
        // Cut off by a Test post before anything was sent: Stop lets it go, as it would
        // have let it go on in flight.
        bool cutOff = false;
    };

    void start(Job job);
    void startNext();
    // Ends the exchange in flight at once, for a Test post to go now.
    void cutOffForTest();
    // A reading (not a Test post) waits for its turn.
    bool readingWaits() const;
    void drop(const Job &job, DropCause cause);
    void onAccepted(int statusCode, const QString &reasonPhrase);
    void onFailed(const PostFailure &failure);
    void onEnded();
    void onRetryTimer();
    void onReplyTimer();

    Uplink &m_uplink;
    Timer &m_retryTimer;
    Timer &m_replyTimer;
    GatewaySignals &m_events;
    DiagnosticSink &m_log;

    // What becomes of the post in flight once its exchange ends.
    enum class Decision { None, Done, Retry, Refused, Replaced, Stopped };
    Decision m_decision = Decision::None;
    // Stop was given: a post still in flight is not sent again.
    bool m_stopped = false;

    std::optional<Job> m_current;
    std::optional<Job> m_retry;
    // At most one reading and one Test post wait for their turn, and a reading cut off by
    // Test ahead of them.
    std::deque<Job> m_queue;
};

} // namespace nimbrel
