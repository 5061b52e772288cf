// A traced program's system calls, and the steps of one packet that they mark off: each
// call's time in the kernel and the program's own time after it, up to its next call, both
// on the CPU. The trace is perf's (raw_syscalls:sys_enter and sys_exit, and its switch
// events, printed by perf script).

#pragma once

#include <QByteArrayView>

#include <vector>

namespace nimbrel::bench
{

// Times on a clock that stands still while the program is off the CPU.
struct TracedCall {
    int number = -1;
    double enterUs = 0;
    double exitUs = 0;
};

// The calls that both entered and returned within the trace, in order.
std::vector<TracedCall> parseSyscallTrace(QByteArrayView perfScript);

struct PacketStep {
    int number = -1;
    double kernelUs = 0;
    // Until the next call (after the packet's last, the next packet's first).
    double userUs = 0;
    double meanKernelUs = 0;
    double meanUserUs = 0;
};

struct PacketSteps {
    // Medians (and means) over the packets whose calls came in the commonest order.
    std::vector<PacketStep> steps;
    int packets = 0;
    int inThatOrder = 0;
    // Means over every packet, whatever the order of its calls: the slow ones too.
    double allKernelUs = 0;
    double allUserUs = 0;
};

// A packet runs from before calls ahead of a call numbered anchor (one per packet) to the
// same place ahead of the next.
PacketSteps medianPacketSteps(const std::vector<TracedCall> &calls, int anchor, int before);

// The name of a call of x86-64 Linux that the job makes, or its number.
QByteArray syscallName(int number);

} // namespace nimbrel::bench
