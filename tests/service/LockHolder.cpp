// nimbrel-lock-holder DIR: takes the instance lock of a settings folder as a program of its
// own, so that a test has a second process to hold, refuse, release or kill.
//
// Prints "LOCKED <pid>", "HELD <holder's pid>" or "FAILED <reason>". A holder keeps the lock
// until a line (or the end) arrives on standard input, or a signal ends it.

#include "platform/InstanceLock.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: nimbrel-lock-holder DIR\n", stderr);
        return 2;
    }
    nimbrel::InstanceLockRefusal refusal;
    auto lock = nimbrel::InstanceLock::acquire(QString::fromLocal8Bit(argv[1]), &refusal);
    if (!lock) {
        if (refusal.kind == nimbrel::InstanceLockRefusal::Kind::Held)
            std::printf("HELD %lld\n", static_cast<long long>(refusal.pid));
        else
            std::printf("FAILED %s\n", qPrintable(refusal.reason));
        std::fflush(stdout);
        return 1;
    }
    std::printf("LOCKED %lld\n", static_cast<long long>(::getpid()));
    std::fflush(stdout);
    char line[64];
    [[maybe_unused]] const char *got = std::fgets(line, sizeof line, stdin);
    return 0;
}
