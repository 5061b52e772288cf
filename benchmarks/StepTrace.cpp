/*
 * Turns a perf script's text into a list of finished system calls, timed in microseconds on a
 * clock that leaves out time off the CPU, and then cuts that list into packets to find what a
 * typical one costs. parseSyscallTrace pairs enter and exit lines into TracedCalls, and
 * medianPacketSteps takes that list and marks packet starts by the anchor call. Packets are
 * grouped by the exact sequence of their call numbers, and the largest group gives the per-step
 * medians and means. The totals over all packets are summed separately, so unusual packets still
 * show there.
 */
#include "StepTrace.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <map>
#include <sys/syscall.h>

namespace nimbrel::bench
{

namespace
{

// Taken by value because nth_element reorders its input. An even count gives the upper of the two
// middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (const double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

} // namespace

std::vector<TracedCall> parseSyscallTrace(QByteArrayView perfScript)
{
    // "  79867.618076: raw_syscalls:sys_enter: NR 0 (9, ...)", "...sys_exit: NR 0 = 9", and
    // "79867.618102: PERF_RECORD_SWITCH OUT" when the program leaves the CPU (IN: is back).
    // Times are told on a clock that stands still while it is off the CPU.
    std::vector<TracedCall> calls;
    TracedCall open;
    bool entered = false;
    double offCpu = 0;
    // Negative means no switch out is waiting for its switch in, so an IN without an OUT before it
    // adds nothing to offCpu.
    double outAt = -1;
    for (const QByteArray &raw : QByteArray(perfScript.data(), perfScript.size()).split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        bool timeOk = false;
        // The text before the first colon is the time in seconds; a line where it is not a number
        // is skipped.
        const double us = line.left(colon).toDouble(&timeOk) * 1e6;
        if (!timeOk)
            continue;
        if (line.contains("PERF_RECORD_SWITCH OUT")) {
            outAt = us;
            continue;
        }
        if (line.contains("PERF_RECORD_SWITCH IN")) {
            // Out at 100 and in at 130 adds 30, so a call entered at 90 and left at 140 lasts 20
            // rather than 50.
            if (outAt >= 0)
                offCpu += us - outAt;
            outAt = -1;
            continue;
        }
        const qsizetype nr = line.indexOf(": NR ");
        if (nr < 0)
            continue;
        QByteArray rest = line.mid(nr + 5);
        rest.truncate(rest.indexOf(' ') < 0 ? rest.size() : rest.indexOf(' '));
        bool numberOk = false;
        const int number = rest.toInt(&numberOk);
        if (!numberOk)
            continue;
        const double onCpu = us - offCpu;
        if (line.contains("sys_enter:")) {
            // A second enter before any exit replaces the open call, so a call whose exit was not
            // seen is dropped. An exit with another number leaves the open call waiting.
            open = {number, onCpu, 0};
            entered = true;
        } else if (line.contains("sys_exit:") && entered && open.number == number) {
            open.exitUs = onCpu;
            calls.push_back(open);
            entered = false;
        }
    }
    return calls;
}

PacketSteps medianPacketSteps(const std::vector<TracedCall> &calls, int anchor, int before)
{
    std::vector<std::size_t> anchors;
    // An anchor with fewer than before calls ahead of it is passed over, since its packet would
    // begin ahead of the list.
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].number == anchor && i >= std::size_t(before))
            anchors.push_back(i - std::size_t(before));
    PacketSteps result;
    // The last start only closes the packet before it: three starts make two packets.
    result.packets = anchors.empty() ? 0 : int(anchors.size()) - 1;
    // The packets by the order of their calls: a retry or a timer's call makes another.
    std::map<std::vector<int>, std::vector<std::size_t>> byOrder;
    for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
        std::vector<int> order;
        for (std::size_t i = anchors[k]; i < anchors[k + 1]; ++i) {
            order.push_back(calls[i].number);
            result.allKernelUs += calls[i].exitUs - calls[i].enterUs;
            // Reading calls[i + 1] stays in range because i is below the next start, itself an
            // index into calls.
            result.allUserUs += calls[i + 1].enterUs - calls[i].exitUs;
        }
        byOrder[order].push_back(anchors[k]);
    }
    if (result.packets > 0) {
        result.allKernelUs /= result.packets;
        result.allUserUs /= result.packets;
    }
    // On a tie max_element keeps the first, which in the map is the lexicographically smallest
    // sequence of numbers.
    const auto commonest =
        std::max_element(byOrder.begin(), byOrder.end(), [](const auto &a, const auto &b) {
            return a.second.size() < b.second.size();
        });
    if (commonest == byOrder.end())
        return result;
    const std::vector<int> &order = commonest->first;
    const std::vector<std::size_t> &starts = commonest->second;
    result.inThatOrder = int(starts.size());
    for (std::size_t j = 0; j < order.size(); ++j) {
        std::vector<double> kernel, user;
        for (const std::size_t start : starts) {
            // After the last call, up to the next packet's first.
            const TracedCall &call = calls[start + j];
            kernel.push_back(call.exitUs - call.enterUs);
            user.push_back(calls[start + j + 1].enterUs - call.exitUs);
        }
        result.steps.push_back({order[j], median(kernel), median(user), mean(kernel), mean(user)});
    }
    return result;
}

QByteArray syscallName(int number)
{
    switch (number) {
    case SYS_read:
        return "read";
    case SYS_write:
        return "write";
    case SYS_close:
        return "close";
    case SYS_poll:
        return "poll";
    case SYS_socket:
        return "socket";
    case SYS_connect:
        return "connect";
    case SYS_sendto:
        return "sendto";
    case SYS_recvfrom:
        return "recvfrom";
    case SYS_epoll_wait:
        return "epoll_wait";
    case SYS_epoll_ctl:
        return "epoll_ctl";
    case SYS_epoll_pwait:
        return "epoll_pwait";
    case SYS_clock_gettime:
        return "clock_gettime";
    default:
        return "call " + QByteArray::number(number);
    }
}

} // namespace nimbrel::bench
