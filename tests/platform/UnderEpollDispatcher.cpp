// Linked into a second build of a platform test: the whole test runs on the epoll
// dispatcher that the service's own loop uses, installed before the test's application.
#include "platform/EpollEventDispatcher.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace
{

const bool installed = [] {
    auto *dispatcher = new nimbrel::EpollEventDispatcher;
    if (!dispatcher->valid()) {
        std::fputs("no epoll here\n", stderr);
        std::exit(1);
    }
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}();

void checkInstalled()
{
    if (!qobject_cast<nimbrel::EpollEventDispatcher *>(QCoreApplication::eventDispatcher())) {
        std::fputs("the epoll dispatcher is not the application's\n", stderr);
        std::exit(1);
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(checkInstalled)
