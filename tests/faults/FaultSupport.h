#pragma once

// What the fault tests share: the gateway on real parts, with a bounded record of what it
// says, and the developer tools run as processes.

#include "tests/support/RealGateway.h"

namespace nimbrel::test
{

inline constexpr int kFaultWaitMs = kToolWaitMs;

using FaultView = GatewayRecorder;

// Keeps every status text and a bounded tail of the log; floods of 10 MB pass through.
struct FaultGateway : RealGateway {
    static constexpr int kKeptMessages = 400;
    static constexpr int kKeptLength = 2048;

    FaultGateway()
    {
        view.keptMessages = kKeptMessages;
        view.keptLength = kKeptLength;
        view.setDebugWindowVisible(false);
    }
};

} // namespace nimbrel::test
