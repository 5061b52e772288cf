#pragma once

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
    // One start of the QTimer, which starts a running one over.
    void restart(int ms) override;

    // Milliseconds until the next tick; -1 when the timer will not tick.
    int remainingTime() const { return m_timer.isActive() ? m_timer.remainingTime() : -1; }

private:
    void apply();

    QTimer m_timer;
    int m_interval = 0;
    bool m_enabled = false;
};

} // namespace nimbrel
