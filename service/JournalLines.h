#pragma once

#include "gateway/GatewayEvents.h"
#include "gateway/Statistics.h"
#include "settings/VariableSlots.h"

#include <QString>

namespace nimbrel
{

// The service's line for a reading given up, a warning: "Reading of <time> given up, <why>:
// temp=27.8 rh=45.0".
QString readingGivenUpText(const Reading &reading, DropCause cause);

// The service's line for a reading accepted, with its own time stamp and the enabled
// variables: "Posted 2026-12-22T10:15:00+01:00 temp=27.8 rh=45.0: 200 OK".
QString readingPostedText(const Reading &reading, const LastOutcome &outcome,
                          const VariableSlots &slotTable);

} // namespace nimbrel
