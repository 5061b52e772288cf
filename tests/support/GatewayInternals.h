#pragma once

// The gateway's inner parts, for tests and benchmarks that look at what a front end never
// sees (the packet buffer, the request that waits for its connection). Front ends use the
// gateway's commands, its statistics and its signals.

#include "gateway/AcquisitionCycle.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayState.h"
#include "settings/SettingsFiles.h"
#include "uplink/Uplink.h"

namespace nimbrel
{

struct GatewayInternals {
    static GatewayState &state(Gateway &g) { return g.m_state; }
    static AcquisitionCycle &cycle(Gateway &g) { return *g.m_cycle; }
    static Uplink &uplink(Gateway &g) { return *g.m_uplink; }
    static SettingsFiles &settingsFiles(Gateway &g) { return *g.m_settingsFiles; }
    static SerialPort &serialPort(Gateway &g) { return *g.m_serialPort; }
};

} // namespace nimbrel
