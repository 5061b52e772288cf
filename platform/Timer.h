#pragma once

#include <QObject>

namespace nimbrel
{

// A timer with an interval in milliseconds and an enabled state, ticking on the event
// thread. An enabled timer with interval 0 never ticks.
class Timer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Timer() override = default;

    virtual void setInterval(int ms) = 0;
    virtual int interval() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool enabled() const = 0;
    // Enabled with interval ms, its countdown started over from now.
    virtual void restart(int ms)
    {
        setEnabled(false);
        setInterval(ms);
        setEnabled(true);
    }

signals:
    void tick();
};

} // namespace nimbrel
