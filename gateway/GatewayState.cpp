/*
 * Splits the Backend Location text into the state's separate address fields and keeps the whole
 * parsed address too, both from one parse.
 */
#include "gateway/GatewayState.h"

namespace nimbrel
{

void parseURL(GatewayState &state)
{
    const BackendAddress address = parseBackendLocation(state.setting(Setting::BackendLocation));
    state.backendPort = address.port;
    state.backendHost = address.host;
    state.backendPath = address.path;
    state.backendSecure = address.secure;
    state.backendPortError = address.portError;
    state.backendLocation = address.location;
    state.backend = address;
}

} // namespace nimbrel
