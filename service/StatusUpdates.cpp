/*
 * Takes a wanted text from set() either straight to the callback or into m_waiting, where a newer
 * one replaces it. The timer's tick, the destructor or a caller empties that slot through flush().
 */
#include "service/StatusUpdates.h"

#include "platform/Timer.h"

#include <algorithm>
#include <utility>

namespace nimbrel
{

StatusUpdates::StatusUpdates(Send send, Timer &timer, Clock clock, bool wanted)
    : m_send(std::move(send)), m_timer(timer), m_clock(std::move(clock)), m_wanted(wanted)
{
    m_timer.setEnabled(false);
    // The lambda holds this, and the timer may outlive it: the destructor needs the connection to
    // cut it.
    m_ticks = QObject::connect(&m_timer, &Timer::tick, &m_timer, [this] { flush(); });
}

StatusUpdates::~StatusUpdates()
{
    flush();
    QObject::disconnect(m_ticks);
}

void StatusUpdates::set(const QString &text)
{
    if (!m_wanted)
        return;
    const qint64 now = m_clock();
    if (!m_waiting && (!m_sentAt || now - *m_sentAt >= kSpacingMs))
        return sendNow(text);
    m_waiting = text;
    // After a send at 5000, a text at 5300 starts a wait of 700 ms; one at 5600 replaces it
    // without prolonging the wait.
    if (!m_timer.enabled())
        m_timer.restart(int(std::clamp<qint64>(kSpacingMs - (now - *m_sentAt), 1, kSpacingMs)));
}

void StatusUpdates::flush()
{
    m_timer.setEnabled(false);
    if (m_waiting)
        sendNow(*std::exchange(m_waiting, std::nullopt));
}

void StatusUpdates::sendNow(const QString &text)
{
    m_sentAt = m_clock();
    m_send(text);
}

} // namespace nimbrel
