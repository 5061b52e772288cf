#pragma once

#include "platform/LoopHandler.h"
#include "platform/Timer.h"

#include <QTimer>

namespace nimbrel
{

// Timer over QTimer. Changing the interval of a running timer starts its countdown over
// from that moment; enabling an already enabled timer leaves its countdown alone.
class QtTimer : public Timer
{
    Q_OBJECT
public:
    explicit QtTimer(QObject *parent = nullptr);

    void setInterval(int ms) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override;
    bool enabled() const override { return m_enabled; }
    // One start, which starts a running timer over.
    void restart(int ms) override;

    ~QtTimer() override;

    // Milliseconds until the next tick; -1 when the timer will not tick.
    int remainingTime() const;

private:
    void apply();
    void stopDirect();

    QTimer m_timer;
    // On the service's epoll loop the ticks come from it straight, without a QTimer.
    EpollLoopOf m_loop;
    int m_directId = 0;
    const LoopHandler m_onTick{[](void *timer) { emit static_cast<QtTimer *>(timer)->tick(); },
                               this};
    int m_interval = 0;
    bool m_enabled = false;
};

} // namespace nimbrel
