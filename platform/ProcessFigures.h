#pragma once

#include <QtGlobal>

#include <optional>

namespace nimbrel
{

// This process as the kernel counts it (/proc/self); a figure it cannot read stays empty.
struct ProcessFigures {
    std::optional<double> cpuSeconds; // user and system time
    std::optional<qint64> residentBytes;
    std::optional<int> openDescriptors;
    std::optional<double> startTimeSeconds; // since the Unix epoch

    static ProcessFigures read();
};

} // namespace nimbrel
