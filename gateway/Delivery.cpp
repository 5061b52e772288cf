#include "gateway/Delivery.h"

#include "gateway/GatewaySignals.h"
#include "gateway/PacketLog.h"
#include "platform/DiagnosticSink.h"
#include "platform/Timer.h"
#include "uplink/Uplink.h"

#include <algorithm>

namespace nimbrel
{

namespace
{

QString valuesText(const Reading &reading)
{
    QStringList pairs;
    for (qsizetype i = 0; i < reading.values.size(); ++i)
        pairs << reading.names.value(i) + QLatin1Char('=') + reading.values[i];
    return pairs.join(QStringLiteral(", "));
}

QString causeText(DropCause cause)
{
    switch (cause) {
    case DropCause::Refused:
        return QStringLiteral("the service did not take it and it is not sent again");
    case DropCause::Replaced:
        return QStringLiteral("a newer reading took its place");
    case DropCause::Stopped:
        return QStringLiteral("the gateway stopped before it was accepted");
    }
    return {};
}

} // namespace

Delivery::Delivery(Uplink &uplink, Timer &retryTimer, Timer &replyTimer, GatewaySignals &events,
                   DiagnosticSink &log, QObject *parent)
    : QObject(parent), m_uplink(uplink), m_retryTimer(retryTimer), m_replyTimer(replyTimer),
      m_events(events), m_log(log)
{
    m_retryTimer.setEnabled(false);
    m_replyTimer.setEnabled(false);
    connect(&m_uplink, &Uplink::accepted, this,
            [this](int code, const QString &phrase, bool) { onAccepted(code, phrase); });
    connect(&m_uplink, &Uplink::failed, this, &Delivery::onFailed);
    connect(&m_uplink, &Uplink::ended, this, &Delivery::onEnded);
    connect(&m_retryTimer, &Timer::tick, this, &Delivery::onRetryTimer);
    connect(&m_replyTimer, &Timer::tick, this, &Delivery::onReplyTimer);
}

int Delivery::retryDelayMs(int failedAttempts)
{
    qint64 delay = kFirstRetryMs;
    for (int i = 1; i < failedAttempts && delay < kLongestRetryMs; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, kLongestRetryMs));
}

bool Delivery::mayRetry(const PostFailure &failure)
{
    switch (failure.kind) {
    case PostFailure::Kind::NotReached:
    case PostFailure::Kind::ConnectionBroken:
    case PostFailure::Kind::NoReply:
        return true;
    case PostFailure::Kind::NotAccepted:
        return (failure.statusCode >= 500 && failure.statusCode <= 599) ||
               failure.statusCode == 408 || failure.statusCode == 429;
    case PostFailure::Kind::NotUnderstood:
    case PostFailure::Kind::NotSent:
        return false;
    }
    return false;
}

void Delivery::submit(const QByteArray &request, const QString &loggedCopy,
                      const BackendAddress &address, const Reading &reading, bool test)
{
    Job job{request, loggedCopy, address, reading, test, 0, {}};
    if (!test && m_retry) {
        m_retryTimer.setEnabled(false);
        drop(*std::exchange(m_retry, std::nullopt), DropCause::Replaced);
    }
    // Test is a look at the connection now: it does not wait behind a post that is still
    // connecting (an address that never answers holds it until its reply time runs out).
    if (test && m_current && (m_current->test || !m_uplink.connected())) {
        cutOffForTest();
        std::erase_if(m_queue, [](const Job &waiting) { return waiting.test; });
        start(std::move(job));
        emit pendingChanged();
        return;
    }
    if (!m_current && m_queue.empty()) {
        start(std::move(job));
        return;
    }
    for (Job &waiting : m_queue) {
        // A reading cut off by Test stands for one in flight: it is not replaced here.
        if (waiting.test == test && !waiting.cutOff) {
            if (!test)
                drop(waiting, DropCause::Replaced);
            waiting = std::move(job);
            return;
        }
    }
    m_queue.push_back(std::move(job));
}

void Delivery::cutOffForTest()
{
    m_replyTimer.setEnabled(false);
    Job job = std::move(*m_current);
    m_current.reset();
    m_decision = Decision::None;
    m_uplink.abandon();
    if (job.test)
        return;
    // Nothing of it was sent: it goes again right after the Test post, as if still in flight.
    m_log.write(QStringLiteral("Post of the reading of %1 cut off by the Test post; it goes "
                               "again after it")
                    .arg(isoTimestamp(job.reading.receivedAt)));
    job.cutOff = true;
    m_queue.push_front(std::move(job));
}

bool Delivery::readingWaits() const
{
    return std::any_of(m_queue.begin(), m_queue.end(), [](const Job &j) { return !j.test; });
}

void Delivery::start(Job job)
{
    // Told as it goes, not when it fell due: a retry waiting behind a Test post may yet be
    // replaced. One cut off by Test was told when it first went.
    const bool again = !job.test && job.failures > 0 && !job.cutOff;
    m_current = std::move(job);
    m_current->cutOff = false;
    if (again) {
        m_log.write(QStringLiteral("Sending the reading of %1 again (try %2)")
                        .arg(isoTimestamp(m_current->reading.receivedAt))
                        .arg(m_current->failures + 1));
        emit resent(m_current->reading);
    }
    m_replyTimer.restart(kReplyWaitMs);
    m_decision = Decision::None;
    // The uplink may end the exchange before it returns, and the job with it: it gets
    // copies (shared, so cheap).
    const QByteArray request = m_current->request;
    const QString loggedCopy = m_current->loggedCopy;
    const BackendAddress address = m_current->address;
    m_uplink.send(request, loggedCopy, address, m_current->test);
}

void Delivery::startNext()
{
    if (m_current || m_queue.empty())
        return;
    // Test does not wait behind a reading that has not begun either: it could only be cut
    // off by it, or hold Test while it connects.
    auto at = std::find_if(m_queue.begin(), m_queue.end(), [](const Job &j) { return j.test; });
    if (at == m_queue.end())
        at = m_queue.begin();
    Job next = std::move(*at);
    m_queue.erase(at);
    start(std::move(next));
}

void Delivery::onAccepted(int statusCode, const QString &reasonPhrase)
{
    if (!m_current)
        return;
    m_decision = Decision::Done;
    const bool test = m_current->test;
    // Copied: a listener may end the exchange, and the job with it.
    const Reading reading = m_current->reading;
    emit m_events.postAccepted(statusCode, reasonPhrase, test);
    if (test)
        return;
    LastOutcome accepted;
    accepted.kind = LastOutcome::Kind::Accepted;
    accepted.statusCode = statusCode;
    accepted.reasonPhrase = reasonPhrase;
    emit outcome(reading, accepted);
}

void Delivery::onFailed(const PostFailure &reported)
{
    if (!m_current)
        return;
    PostFailure failure = reported;
    Job &job = *m_current;
    failure.test = job.test;
    if (job.test) {
        m_decision = Decision::Done;
    } else if (!mayRetry(failure)) {
        m_decision = Decision::Refused;
    } else if (m_stopped) {
        // Nothing is sent again once the gateway has stopped.
        m_decision = Decision::Stopped;
    } else if (readingWaits()) {
        // A newer reading already waits: it goes out instead of this one.
        m_decision = Decision::Replaced;
    } else {
        ++job.failures;
        failure.retryInMs = retryDelayMs(job.failures);
        m_decision = Decision::Retry;
    }
    job.lastFailure = failure;
    const bool test = job.test;
    const Reading reading = job.reading;
    emit m_events.postFailed(failure);
    if (test)
        return;
    LastOutcome failed;
    failed.kind = LastOutcome::Kind::Failed;
    failed.failure = failure;
    emit outcome(reading, failed);
}

void Delivery::onEnded()
{
    if (!m_current)
        return;
    m_replyTimer.setEnabled(false);
    Job job = std::move(*m_current);
    m_current.reset();
    Decision decision = std::exchange(m_decision, Decision::None);
    // A reading taken while the connection lingered after the verdict is newer: it goes out
    // instead of the retry.
    if (decision == Decision::Retry && readingWaits())
        decision = Decision::Replaced;
    // Stopped while the connection lingered after a retry was announced.
    if (decision == Decision::Retry && m_stopped)
        decision = Decision::Stopped;
    switch (decision) {
    case Decision::Retry:
        m_retryTimer.restart(retryDelayMs(job.failures));
        m_retry = std::move(job);
        break;
    case Decision::Refused:
        drop(job, DropCause::Refused);
        break;
    case Decision::Replaced:
        drop(job, DropCause::Replaced);
        break;
    case Decision::Stopped:
        drop(job, DropCause::Stopped);
        break;
    case Decision::None:
    case Decision::Done:
        break;
    }
    startNext();
    emit pendingChanged();
}

void Delivery::onRetryTimer()
{
    m_retryTimer.setEnabled(false);
    if (!m_retry)
        return;
    Job job = std::move(*m_retry);
    m_retry.reset();
    if (m_current)
        m_queue.push_front(std::move(job));
    else
        start(std::move(job));
}

void Delivery::onReplyTimer()
{
    m_replyTimer.setEnabled(false);
    if (m_current)
        m_uplink.giveUp(kReplyWaitMs);
}

void Delivery::startRun()
{
    m_stopped = false;
}

int Delivery::pendingReadings() const
{
    const auto readings =
        std::count_if(m_queue.begin(), m_queue.end(), [](const Job &j) { return !j.test; });
    return int(readings) + (m_retry ? 1 : 0) + (m_current && !m_current->test ? 1 : 0);
}

void Delivery::dropWaiting(DropCause cause)
{
    if (cause == DropCause::Stopped)
        m_stopped = true;
    m_retryTimer.setEnabled(false);
    if (m_retry)
        drop(*std::exchange(m_retry, std::nullopt), cause);
    // A Test post waiting for its turn still goes: it is no reading, and Test works while
    // stopped.
    std::deque<Job> readings;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->test || it->cutOff) {
            ++it;
            continue;
        }
        readings.push_back(std::move(*it));
        it = m_queue.erase(it);
    }
    for (const Job &job : readings)
        drop(job, cause);
    emit pendingChanged();
}

void Delivery::dropAll(DropCause cause)
{
    dropWaiting(cause);
    m_replyTimer.setEnabled(false);
    if (!m_current)
        return;
    Job job = std::move(*m_current);
    m_current.reset();
    m_uplink.abandon();
    // An accepted post whose connection only lingers is not lost.
    const Decision decision = std::exchange(m_decision, Decision::None);
    if (!job.test && decision != Decision::Done) {
        if (decision == Decision::Replaced || decision == Decision::Refused)
            drop(job, decision == Decision::Replaced ? DropCause::Replaced : DropCause::Refused);
        else
            drop(job, cause);
    }
    emit pendingChanged();
}

void Delivery::drop(const Job &job, DropCause cause)
{
    m_log.write(
        QStringLiteral("Reading of %1 not posted, %2: %3")
            .arg(isoTimestamp(job.reading.receivedAt), causeText(cause), valuesText(job.reading)));
    emit m_events.readingDropped(job.reading, cause);
    LastOutcome notPosted;
    notPosted.kind = LastOutcome::Kind::NotPosted;
    notPosted.cause = cause;
    if (cause == DropCause::Refused)
        notPosted.failure = job.lastFailure;
    emit outcome(job.reading, notPosted);
}

} // namespace nimbrel
