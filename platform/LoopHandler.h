#pragma once

namespace nimbrel
{

// What the epoll loop calls straight from its wait, for a descriptor ready or a timer due: a
// plain function and its argument, copied before the call, so that the call may delete
// whatever gave them.
struct LoopHandler {
    void (*call)(void *context) = nullptr;
    void *context = nullptr;
};

} // namespace nimbrel
