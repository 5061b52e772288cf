/*
 * Switches readiness reports for one descriptor on and off, through the epoll loop when m_loop
 * gives one and otherwise through a QSocketNotifier made at first need and reused.
 * m_watchedDirectly records which of the two holds the watch, so that disabling undoes the right
 * one.
 */
#include "platform/ReadinessWatch.h"

#ifdef Q_OS_LINUX
#include "platform/EpollEventDispatcher.h"
#endif

namespace nimbrel
{

ReadinessWatch::ReadinessWatch(QSocketNotifier::Type type, OnReady onReady, void *context)
    : m_type(type), m_onReady{onReady, context}
{
}

ReadinessWatch::~ReadinessWatch()
{
    setEnabled(false);
}

void ReadinessWatch::setSocket(int fd)
{
    // Comes before m_fd changes, because the epoll loop is told to let go by the old number. The
    // caller enables the watch again.
    setEnabled(false);
    m_fd = fd;
}

void ReadinessWatch::setEnabled(bool enabled)
{
    // Enabling with no descriptor does nothing, and isEnabled() stays false.
    if (enabled == m_enabled || (enabled && m_fd < 0))
        return;
    m_enabled = enabled;
    if (!enabled) {
        if (m_notifier)
            m_notifier->setEnabled(false);
#ifdef Q_OS_LINUX
        if (EpollEventDispatcher *epoll = m_watchedDirectly ? m_loop.get() : nullptr)
            epoll->unwatchDirectly(m_fd, int(m_type), &m_onReady);
        m_watchedDirectly = false;
#endif
        return;
    }
#ifdef Q_OS_LINUX
    if (EpollEventDispatcher *epoll = m_loop.get()) {
        epoll->watchDirectly(m_fd, int(m_type), &m_onReady);
        m_watchedDirectly = true;
        return;
    }
#endif
    if (!m_notifier) {
        m_notifier = std::make_unique<QSocketNotifier>(m_type);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] {
                             // A copy: the handler may delete this watch.
                             const LoopHandler call = m_onReady;
                             call.call(call.context);
                         });
    }
    if (m_notifier->socket() != m_fd)
        m_notifier->setSocket(m_fd);
    m_notifier->setEnabled(true);
}

} // namespace nimbrel
