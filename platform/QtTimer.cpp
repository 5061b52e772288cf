#include "platform/QtTimer.h"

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

void QtTimer::apply()
{
    // An interval of 0 (or less) means a timer that is on but never ticks.
    if (m_enabled && m_interval > 0)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}

} // namespace nimbrel
