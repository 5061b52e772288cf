#pragma once

#include <QMetaObject>
#include <QString>

#include <functional>
#include <optional>

namespace nimbrel
{

class Timer;

// The text that systemctl status shows. systemd keeps only the latest, and libsystemd sets up
// a socket for each: at a packet or more a second that doubled the system calls of a packet.
// So at most one text goes out a second: the first after a quiet second at once, and of
// those that follow within the second only the last, when the second is over.
class StatusUpdates
{
public:
    static constexpr qint64 kSpacingMs = 1000;
    using Send = std::function<void(const QString &text)>;
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    // Without wanted (no unit asks for notifications) nothing is sent and the timer stays off.
    StatusUpdates(Send send, Timer &timer, Clock clock, bool wanted);
    // Whatever still waits goes out.
    ~StatusUpdates();
    StatusUpdates(const StatusUpdates &) = delete;
    StatusUpdates &operator=(const StatusUpdates &) = delete;

    void set(const QString &text);
    // Sends a text that still waits, now: before STOPPING=1, so that it is not told after it.
    void flush();

private:
    void sendNow(const QString &text);

    Send m_send;
    Timer &m_timer;
    Clock m_clock;
    bool m_wanted;
    std::optional<qint64> m_sentAt;
    std::optional<QString> m_waiting;
    QMetaObject::Connection m_ticks;
};

} // namespace nimbrel
