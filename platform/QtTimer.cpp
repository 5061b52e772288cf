#include "platform/QtTimer.h"

#ifdef Q_OS_LINUX
#include "platform/EpollEventDispatcher.h"
#endif

namespace nimbrel
{

QtTimer::QtTimer(QObject *parent) : Timer(parent)
{
    // Coarse timers may drift by up to 5 % of a minute; the cycle counts minutes.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &Timer::tick);
}

void QtTimer::setInterval(int ms)
{
    m_interval = ms;
    if (m_enabled)
        apply();
}

void QtTimer::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    apply();
}

void QtTimer::restart(int ms)
{
    m_interval = ms;
    m_enabled = true;
    apply();
}

QtTimer::~QtTimer()
{
    stopDirect();
}

int QtTimer::remainingTime() const
{
#ifdef Q_OS_LINUX
    if (EpollEventDispatcher *epoll = m_directId != 0 ? m_loop.get() : nullptr)
        return epoll->remainingTime(m_directId);
#endif
    return m_timer.isActive() ? m_timer.remainingTime() : -1;
}

void QtTimer::stopDirect()
{
#ifdef Q_OS_LINUX
    if (EpollEventDispatcher *epoll = m_directId != 0 ? m_loop.get() : nullptr)
        epoll->stopDirectTimer(m_directId);
#endif
    m_directId = 0;
}

void QtTimer::apply()
{
    // An interval of 0 (or less) means a timer that is on but never ticks.
    const bool run = m_enabled && m_interval > 0;
#ifdef Q_OS_LINUX
    if (EpollEventDispatcher *epoll = m_loop.get()) {
        stopDirect();
        if (run)
            m_directId = epoll->startDirectTimer(m_interval, &m_onTick);
        return;
    }
#endif
    if (run)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}

} // namespace nimbrel
