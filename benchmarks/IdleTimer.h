#pragma once

#include "platform/Timer.h"

namespace nimbrel::bench
{

// A timer that keeps its settings and never ticks: the benchmarks drive the cycle directly.
class IdleTimer : public Timer
{
public:
    void setInterval(int ms) override { m_interval = ms; }
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    bool enabled() const override { return m_enabled; }

private:
    int m_interval = 0;
    bool m_enabled = false;
};

} // namespace nimbrel::bench
