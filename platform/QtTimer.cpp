#include "platform/QtTimer.h"

#include <QAbstractEventDispatcher>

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
    if (m_directId != 0 && m_epoll)
        return m_epoll->remainingTime(m_directId);
#endif
    return m_timer.isActive() ? m_timer.remainingTime() : -1;
}

void QtTimer::stopDirect()
{
#ifdef Q_OS_LINUX
    if (m_directId != 0 && m_epoll)
        m_epoll->stopDirectTimer(m_directId);
#endif
    m_directId = 0;
}

void QtTimer::apply()
{
    // An interval of 0 (or less) means a timer that is on but never ticks.
    const bool run = m_enabled && m_interval > 0;
#ifdef Q_OS_LINUX
    // The thread's loop is asked once it has one: it stays for the thread's life.
    if (!m_loopAsked) {
        if (QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread())) {
            m_loopAsked = true;
            m_epoll = qobject_cast<EpollEventDispatcher *>(loop);
        }
    }
    if (m_epoll) {
        stopDirect();
        if (run)
            m_directId = m_epoll->startDirectTimer(m_interval, &m_onTick);
        return;
    }
#endif
    if (run)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}

} // namespace nimbrel
