/*
 * Looks up the calling thread's event dispatcher and remembers whether it is the epoll one.
 */
#include "platform/LoopHandler.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#ifdef Q_OS_LINUX
#include "platform/EpollEventDispatcher.h"
#endif

namespace nimbrel
{

EpollEventDispatcher *EpollLoopOf::get() const
{
#ifdef Q_OS_LINUX
    if (!m_asked) {
        if (QAbstractEventDispatcher *loop =
                QAbstractEventDispatcher::instance(QThread::currentThread())) {
            // Set only once a loop exists, so a call made before that asks again.
            m_asked = true;
            m_loop = qobject_cast<EpollEventDispatcher *>(loop);
        }
    }
    return m_loop;
#else
    return nullptr;
#endif
}

} // namespace nimbrel
