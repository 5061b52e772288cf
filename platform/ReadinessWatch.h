#pragma once

#include "platform/LoopHandler.h"

#include <QSocketNotifier>

#include <memory>

namespace nimbrel
{

// Says when a descriptor can be read or written, as a QSocketNotifier does. On the service's
// epoll loop the loop calls the handler straight from its wait; on any other loop a notifier
// does, through Qt's event delivery. The handler is a plain function given the context; it
// may disable, re-point or delete the watch, and its owner.
class ReadinessWatch
{
public:
    using OnReady = void (*)(void *context);
    ReadinessWatch(QSocketNotifier::Type type, OnReady onReady, void *context);
    ~ReadinessWatch();
    ReadinessWatch(const ReadinessWatch &) = delete;
    ReadinessWatch &operator=(const ReadinessWatch &) = delete;

    // Watches this descriptor from now on, disabled; -1 for none.
    void setSocket(int fd);
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

private:
    const QSocketNotifier::Type m_type;
    const LoopHandler m_onReady;
    int m_fd = -1;
    bool m_enabled = false;
    // Where the watch is kept while enabled: the epoll loop, or a notifier for any other.
    EpollLoopOf m_loop;
    bool m_watchedDirectly = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace nimbrel
