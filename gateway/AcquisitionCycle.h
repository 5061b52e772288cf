#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include <functional>

namespace nimbrel
{

struct GatewayState;
class GatewayView;
class SerialPort;
class Timer;
class Uplink;

// Start, Stop, the minute tick, the response time-out, the receive event and the packet
// assembler. Timer and port signals are connected in the constructor.
class AcquisitionCycle : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    AcquisitionCycle(GatewayState &state, SerialPort &port, Timer &timer1, Timer &timer2,
                     Uplink &uplink, GatewayView &view, QObject *parent = nullptr);

    // The clock that stamps log file lines; the local time by default.
    void setClock(Clock clock);
    bool running() const;

    void start();
    void stop();
    void minuteTick();
    void responseTimeOut();
    void receiveEvent();
    void processbyte(const QByteArray &InBuff);
};

} // namespace nimbrel
