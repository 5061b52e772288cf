#pragma once

#include <QString>

namespace nimbrel
{

// What the core shows the operator. The main window implements it; tests record it.
class GatewayView
{
public:
    virtual ~GatewayView() = default;
    // The diagnostic log: info and CR LF go on top while the Debug window is shown.
    virtual void debugMessage(const QString &info) = 0;
    virtual void setStatus(const QString &text) = 0;
    virtual void setStartButton(const QString &caption, bool enabled) = 0;
    virtual bool debugWindowVisible() const = 0;
    virtual void showDebugWindow() = 0;
};

} // namespace nimbrel
