#pragma once

#include <QPointer>

namespace nimbrel
{

class EpollEventDispatcher;

// What the epoll loop calls straight from its wait, for a descriptor ready or a timer due: a
// plain function and its argument, copied before the call, so that the call may delete
// whatever gave them.
struct LoopHandler {
    void (*call)(void *context) = nullptr;
    void *context = nullptr;
};

// Whether the calling thread runs the epoll loop, asked once the thread has a loop at all: a
// thread keeps its loop for its life. For a part that lives on one thread.
class EpollLoopOf
{
public:
    // The thread's epoll loop; null where it runs another loop, or none yet.
    EpollEventDispatcher *get() const;

private:
    mutable QPointer<EpollEventDispatcher> m_loop;
    mutable bool m_asked = false;
};

} // namespace nimbrel
