#include "platform/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace nimbrel
{

namespace
{

// What wakes each kind of notifier, as Qt's own dispatcher has it for poll(). A hang-up or
// an error wakes all three: epoll reports them unasked, and one left untold would have the
// wait return at once for ever.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kExceptionEvents = EPOLLPRI | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWakingEvents[3] = {kReadEvents, kWriteEvents, kExceptionEvents};
constexpr std::uint32_t kAskedEvents[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

constexpr int kEventsPerWait = 32;

qint64 nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wakeFd < 0)
        return;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wakeFd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    setWatcher(int(notifier->socket()), int(notifier->type()), notifier, nullptr);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    dropWatcher(int(notifier->socket()), int(notifier->type()), notifier, nullptr);
}

void EpollEventDispatcher::watchDirectly(int fd, int type, const Handler *handler)
{
    if (handler && handler->call)
        setWatcher(fd, type, nullptr, handler);
}

void EpollEventDispatcher::unwatchDirectly(int fd, int type, const Handler *handler)
{
    if (handler)
        dropWatcher(fd, type, nullptr, handler);
}

// A descriptor's watcher of one type: a notifier or a handler, whichever was given.
void EpollEventDispatcher::setWatcher(int fd, int type, QSocketNotifier *notifier,
                                      const Handler *handler)
{
    if (fd < 0 || type < 0 || type > 2)
        return;
    Watch &watch = watchFor(fd);
    watch.notifiers[type] = notifier;
    watch.handlers[type] = handler;
    watch.serial = ++m_nextSerial;
    updateWatch(fd, watch);
}

// Lets go of that watcher, if it is still the one; readiness already taken down for it is
// void.
void EpollEventDispatcher::dropWatcher(int fd, int type, QSocketNotifier *notifier,
                                       const Handler *handler)
{
    Watch *watch = watched(fd);
    if (!watch || type < 0 || type > 2 ||
        (notifier ? watch->notifiers[type] != notifier : watch->handlers[type] != handler))
        return;
    watch->notifiers[type] = nullptr;
    watch->handlers[type] = nullptr;
    watch->serial = ++m_nextSerial;
    updateWatch(fd, *watch);
    if (watch->events == 0) {
        if (watch->alwaysReady)
            --m_alwaysReadyCount;
        *watch = Watch{};
    }
}

// Descriptors are small numbers: the watches are kept by number, with no search.
EpollEventDispatcher::Watch &EpollEventDispatcher::watchFor(int fd)
{
    if (std::size_t(fd) >= m_watches.size())
        m_watches.resize(std::size_t(fd) + 1);
    return m_watches[std::size_t(fd)];
}

EpollEventDispatcher::Watch *EpollEventDispatcher::watched(int fd)
{
    if (fd < 0 || std::size_t(fd) >= m_watches.size())
        return nullptr;
    Watch &watch = m_watches[std::size_t(fd)];
    return watch.inUse() ? &watch : nullptr;
}

void EpollEventDispatcher::updateWatch(int fd, Watch &watch)
{
    std::uint32_t events = 0;
    for (int type = 0; type < 3; ++type)
        if (watch.notifiers[type] || watch.handlers[type])
            events |= kAskedEvents[type];
    if (watch.alwaysReady) {
        watch.events = events;
        return;
    }
    epoll_event change{};
    change.events = events;
    change.data.fd = fd;
    if (events == 0) {
        // A descriptor closed before its notifiers let go has left the set already.
        if (watch.events != 0)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &change);
        watch.events = 0;
        return;
    }
    int result = ::epoll_ctl(m_epoll, watch.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                             &change);
    // The number may belong to a new descriptor, the old one having left on its close; or
    // be in the set still, for a dup of a descriptor closed meanwhile.
    if (result != 0 && errno == ENOENT)
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &change);
    else if (result != 0 && errno == EEXIST)
        result = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &change);
    if (result != 0 && errno == EPERM) {
        watch.alwaysReady = true;
        ++m_alwaysReadyCount;
    } else if (result != 0) {
        // A descriptor closed under its notifiers has nothing left to watch; anything else is
        // said as Qt's own dispatcher says a socket it cannot watch.
        if (errno != EBADF)
            qWarning("QSocketNotifier: cannot watch socket %d: %s", fd, std::strerror(errno));
        watch.events = 0;
        return;
    }
    watch.events = events;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    addTimer(timerId, interval, timerType, object, nullptr);
}

int EpollEventDispatcher::startDirectTimer(qint64 intervalMs, const Handler *handler)
{
    m_lastDirectTimerId = m_lastDirectTimerId <= INT_MIN + 1 ? -1 : m_lastDirectTimerId - 1;
    addTimer(m_lastDirectTimerId, intervalMs, Qt::PreciseTimer, nullptr, handler);
    return m_lastDirectTimerId;
}

void EpollEventDispatcher::addTimer(int id, qint64 intervalMs, Qt::TimerType type,
                                    QObject *object, const Handler *handler)
{
    Timer timer;
    timer.id = id;
    timer.intervalMs = std::max<qint64>(intervalMs, 0);
    timer.type = type;
    timer.object = object;
    timer.handler = handler;
    timer.dueNs = nowNs() + timer.intervalMs * 1000000;
    m_timers.push_back(timer);
}

void EpollEventDispatcher::stopDirectTimer(int id)
{
    if (id < 0)
        unregisterTimer(id);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = std::find_if(m_timers.begin(), m_timers.end(),
                                    [timerId](const Timer &t) { return t.id == timerId; });
    if (found == m_timers.end())
        return false;
    m_timers.erase(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto before = m_timers.size();
    std::erase_if(m_timers,
                  [object](const Timer &t) { return !t.handler && t.object == object; });
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &timer : m_timers)
        if (!timer.handler && timer.object == object)
            list.append(TimerInfo(timer.id, int(timer.intervalMs), timer.type));
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = std::find_if(m_timers.begin(), m_timers.end(),
                                    [timerId](const Timer &t) { return t.id == timerId; });
    if (found == m_timers.end())
        return -1;
    return int(std::max<qint64>(found->dueNs - nowNs(), 0) / 1000000);
}

EpollEventDispatcher::Timer *EpollEventDispatcher::findTimer(int id)
{
    const auto found =
        std::find_if(m_timers.begin(), m_timers.end(), [id](const Timer &t) { return t.id == id; });
    return found == m_timers.end() ? nullptr : &*found;
}

void EpollEventDispatcher::wakeUp()
{
    // From any thread: one write until the loop has taken it.
    if (!m_wakePending.exchange(true, std::memory_order_acq_rel)) {
        const eventfd_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    wakeUp();
}

int EpollEventDispatcher::waitMs(qint64 now) const
{
    if (m_alwaysReadyCount > 0)
        return 0;
    qint64 soonest = -1;
    for (const Timer &timer : m_timers) {
        if (timer.delivering)
            continue;
        const qint64 wait = std::max<qint64>(timer.dueNs - now, 0);
        if (soonest < 0 || wait < soonest)
            soonest = wait;
    }
    if (soonest < 0)
        return -1;
    // Rounded up: a wait that ends before the timer is due only wakes to wait again.
    return int(std::min<qint64>((soonest + 999999) / 1000000, 0x7FFFFFFF));
}

// Once listened to, always: Qt may tell of a disconnection with its own lock held (a
// single-shot connection's end does), so asking then whether a listener is left would
// deadlock; a signal with none left costs little.
void EpollEventDispatcher::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake))
        m_sayAwake = true;
    else if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        m_sayAboutToBlock = true;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Said only to listeners: most wake-ups have none.
    const bool sayAwake = m_sayAwake;
    m_interrupted.store(false, std::memory_order_relaxed);
    if (sayAwake)
        emit awake();
    QCoreApplication::sendPostedEvents();

    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) &&
                         !m_interrupted.load(std::memory_order_acquire);
    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    int timeout = 0;
    if (canWait) {
        timeout = timers ? waitMs(nowNs()) : (m_alwaysReadyCount > 0 ? 0 : -1);
        if (m_sayAboutToBlock)
            emit aboutToBlock();
    }
    epoll_event events[kEventsPerWait];
    int count = ::epoll_wait(m_epoll, events, kEventsPerWait, timeout);
    if (count < 0)
        count = 0; // a signal: the caller's loop comes round again
    if (canWait && sayAwake)
        emit awake();

    bool handled = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.fd != m_wakeFd)
            continue;
        // Read before the flag is cleared: a wake-up that came between the two would be
        // read with this one and leave the flag set, and no later one would write again.
        eventfd_t value = 0;
        while (::read(m_wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
        }
        m_wakePending.store(false, std::memory_order_release);
        handled = true;
    }
    if (m_interrupted.load(std::memory_order_acquire))
        return handled;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers))
        handled = activateSockets(events, count) || handled;
    if (timers && !m_interrupted.load(std::memory_order_acquire))
        handled = activateTimers() || handled;
    return handled;
}

bool EpollEventDispatcher::activateSockets(const epoll_event *events, int count)
{
    // Taken down first: a handler may add or remove notifiers, or close descriptors. The
    // list is this call's own, as a handler may come back here through a nested loop.
    QVarLengthArray<Ready, kEventsPerWait> ready;
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        const Watch *watch = fd == m_wakeFd ? nullptr : watched(fd);
        if (!watch)
            continue;
        for (int type = 0; type < 3; ++type)
            if ((watch->notifiers[type] || watch->handlers[type]) &&
                (events[i].events & kWakingEvents[type]))
                ready.push_back({fd, type, watch->serial});
    }
    if (m_alwaysReadyCount > 0)
        for (std::size_t fd = 0; fd < m_watches.size(); ++fd) {
            const Watch &watch = m_watches[fd];
            if (watch.alwaysReady)
                for (int type = 0; type < 3; ++type)
                    if (watch.notifiers[type] || watch.handlers[type])
                        ready.push_back({int(fd), type, watch.serial});
        }
    const bool any = !ready.isEmpty();
    for (const Ready &r : ready) {
        const Watch *watch = watched(r.fd);
        if (!watch || watch->serial != r.serial)
            continue;
        if (const Handler *handler = watch->handlers[r.type]) {
            const Handler call = *handler;
            call.call(call.context);
            continue;
        }
        QSocketNotifier *notifier = watch->notifiers[r.type];
        if (!notifier)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    }
    return any;
}

bool EpollEventDispatcher::activateTimers()
{
    if (m_timers.empty())
        return false;
    const qint64 now = nowNs();
    std::vector<std::pair<qint64, int>> due = std::exchange(m_dueTimers, {});
    due.clear();
    for (const Timer &timer : m_timers)
        if (!timer.delivering && timer.dueNs <= now)
            due.emplace_back(timer.dueNs, timer.id);
    std::sort(due.begin(), due.end());
    for (const auto &[at, id] : due) {
        Timer *timer = findTimer(id);
        // Another due time: stopped by an earlier handler and its id given to a new timer.
        if (!timer || timer->delivering || timer->dueNs != at)
            continue;
        // The next time is set before the handler runs, which may stop or restart it.
        timer->dueNs += timer->intervalMs * 1000000;
        if (timer->dueNs <= now)
            timer->dueNs = now + timer->intervalMs * 1000000;
        timer->delivering = true;
        if (timer->handler) {
            const Handler call = *timer->handler;
            call.call(call.context);
        } else {
            QObject *object = timer->object;
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
        }
        if (Timer *still = findTimer(id))
            still->delivering = false;
    }
    const bool any = !due.empty();
    if (m_dueTimers.capacity() == 0)
        m_dueTimers = std::move(due);
    return any;
}

} // namespace nimbrel
