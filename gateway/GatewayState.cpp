#include "gateway/GatewayState.h"

namespace nimbrel
{

BackendAddress GatewayState::backendAddress() const
{
    BackendAddress address;
    address.host = backendHost;
    address.port = backendPort;
    address.path = backendPath;
    address.secure = backendSecure;
    address.portError = backendPortError;
    address.location = backendLocation;
    return address;
}

void parseURL(GatewayState &state)
{
    const BackendAddress address = parseBackendLocation(state.setting(Setting::BackendLocation));
    state.backendPort = address.port;
    state.backendHost = address.host;
    state.backendPath = address.path;
    state.backendSecure = address.secure;
    state.backendPortError = address.portError;
    state.backendLocation = address.location;
}

} // namespace nimbrel
