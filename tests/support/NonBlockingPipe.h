#pragma once

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// A pipe whose read end turns readable at put() and quiet again at take(), for tests of
// what watches descriptors.
struct NonBlockingPipe {
    int fds[2] = {-1, -1};
    NonBlockingPipe() { QVERIFY(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0); }
    ~NonBlockingPipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    NonBlockingPipe(const NonBlockingPipe &) = delete;
    NonBlockingPipe &operator=(const NonBlockingPipe &) = delete;
    void put() const { QVERIFY(::write(fds[1], "x", 1) == 1); }
    void take() const
    {
        char byte;
        while (::read(fds[0], &byte, 1) == 1) {
        }
    }
};
