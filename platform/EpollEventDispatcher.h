#pragma once

#include "platform/LoopHandler.h"

#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <vector>

struct epoll_event;

namespace nimbrel
{

// An event dispatcher for one thread on Linux's epoll. Qt's own hands the kernel every
// watched descriptor at every wait and takes them back after it: a wake-up costs in
// proportion to all that is watched. Here the kernel keeps the set between waits, and a
// wake-up costs the descriptor that woke it. Timers keep Qt's meaning (a precise timer does
// not fire early; a late periodic one skips what it missed); posted events and wake-ups
// from other threads come through an eventfd.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;
    EpollEventDispatcher(const EpollEventDispatcher &) = delete;
    EpollEventDispatcher &operator=(const EpollEventDispatcher &) = delete;

    // False when the kernel gave no epoll or eventfd: Qt's own dispatcher is then the one
    // to use.
    bool valid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

    // Readiness of a descriptor handed straight to a handler, without Qt's event delivery:
    // type as QSocketNotifier::Type, one handler per descriptor and type, as one notifier.
    // The handler may unwatch, watch, close or delete anything, itself too.
    using Handler = LoopHandler;
    void watchDirectly(int fd, int type, const Handler *handler);
    void unwatchDirectly(int fd, int type, const Handler *handler);
    // A periodic timer whose ticks go straight to a handler, without Qt's timer ids and
    // events; as precise as the others. Its id is negative, apart from Qt's.
    int startDirectTimer(qint64 intervalMs, const Handler *handler);
    void stopDirectTimer(int id);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    struct Watch {
        // By QSocketNotifier::Type: read, write, exception. A notifier or a handler each.
        QSocketNotifier *notifiers[3] = {};
        const Handler *handlers[3] = {};
        // Counts registrations, so that readiness seen for one notifier is never handed to
        // another that took its place (or its descriptor's number) meanwhile.
        quint64 serial = 0;
        std::uint32_t events = 0;
        // A descriptor that epoll refuses (a regular file): poll() calls it always ready.
        bool alwaysReady = false;

        bool inUse() const
        {
            for (int type = 0; type < 3; ++type)
                if (notifiers[type] || handlers[type])
                    return true;
            return false;
        }
    };
    struct Timer {
        int id = 0;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        const Handler *handler = nullptr; // a direct timer's, in place of an object
        qint64 dueNs = 0;
        // Being delivered: a nested event loop inside its handler does not deliver it again.
        bool delivering = false;
    };
    struct Ready {
        int fd;
        int type;
        quint64 serial;
    };

    void updateWatch(int fd, Watch &watch);
    void setWatcher(int fd, int type, QSocketNotifier *notifier, const Handler *handler);
    void dropWatcher(int fd, int type, QSocketNotifier *notifier, const Handler *handler);
    void addTimer(int id, qint64 intervalMs, Qt::TimerType type, QObject *object,
                  const Handler *handler);
    Watch &watchFor(int fd);
    Watch *watched(int fd);
    int waitMs(qint64 nowNs) const;
    bool activateSockets(const epoll_event *events, int count);
    bool activateTimers();
    Timer *findTimer(int id);

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    std::vector<Watch> m_watches; // by descriptor
    int m_alwaysReadyCount = 0;
    quint64 m_nextSerial = 0;
    int m_lastDirectTimerId = 0;
    // Whether awake() and aboutToBlock() have had listeners; most loops have none.
    bool m_sayAwake = false;
    bool m_sayAboutToBlock = false;
    std::vector<Timer> m_timers;
    std::vector<std::pair<qint64, int>> m_dueTimers;
};

} // namespace nimbrel
