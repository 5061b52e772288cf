#pragma once

#include "gateway/GatewayEvents.h"

#include <QString>

namespace nimbrel
{

// The service's line for a reading given up, a warning: "Reading of <time> given up, <why>:
// temp=27.8 rh=45.0".
QString readingGivenUpText(const Reading &reading, DropCause cause);

} // namespace nimbrel
