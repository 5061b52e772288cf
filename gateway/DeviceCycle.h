#pragma once

#include "gateway/GatewayEvents.h"
#include "settings/DeviceConfiguration.h"
#include "settings/Setting.h"

#include <QObject>
#include <QString>

namespace nimbrel
{

class DiagnosticSink;
class Framer;
class SerialPort;
class Timer;

// The device's side of the gateway: Start and Stop, the port, the packet request at Start
// and every Interval minutes (Timer1), the response time-out (Timer2) and the reopening of
// a lost device. What the device sends goes to the framer.
class DeviceCycle : public QObject
{
    Q_OBJECT
public:
    DeviceCycle(SerialPort &port, Timer &timer1, Timer &timer2, Framer &framer, DiagnosticSink &log,
                QObject *parent = nullptr);

    // The device settings as they now stand; each value is used where it always was: the
    // trigger and time-out at each request, the delimiter at each packet, the end of data
    // at each read, the rest at Start.
    void setDeviceConfiguration(const DeviceConfiguration &config);
    // Only the request at Start: Interval is neither read nor checked.
    void setOneReading(bool oneReading);
    bool running() const;

    const qint64 &minuteCount() const { return m_minuteCount; }
    const qint64 &intervalMinutes() const { return m_intervalMinutes; }

    void start();
    void stop();
    void minuteTick();
    void responseTimeOut();

signals:
    // The settings passed Start's checks; the port is opened next.
    void starting();
    void started(const QString &device);
    void startRefused(const nimbrel::StartRefusal &refusal);
    void stopped();
    void packetRequested();
    void requestSkipped(nimbrel::Setting setting);
    void triggerNotSent(const QString &device, const QString &reason);
    void deviceNotResponding();
    void deviceLost(const QString &device);
    void deviceStillLost(const QString &device);
    void deviceReopened(const QString &device);

private:
    struct Request {
        int triggerByte = 0;
        int timeOutMs = 0;
    };

    // Leaves the cycle stopped with the port closed and says why.
    void refuseStart(const StartRefusal &refusal, const QString &detail);
    // The trigger and time-out as the settings now read; false (reported) when one is
    // invalid, as a refused Start when starting and as a skipped request otherwise.
    bool requestFromSettings(Request *request, bool starting);
    void sendPacketRequest(const Request &request);
    bool reopenPort();
    void onDeviceLost(const QString &reason);

    SerialPort &m_port;
    Timer &m_timer1;
    Timer &m_timer2;
    Framer &m_framer;
    DiagnosticSink &m_log;
    DeviceConfiguration m_config;

    bool m_running = false;
    bool m_oneReading = false;
    qint64 m_minuteCount = 0;
    qint64 m_intervalMinutes = 0;
    // Fixed at Start, so that a lost device is reopened as it was first opened.
    QString m_comPort;
    QString m_lineSettings;
    QString m_device;
};

} // namespace nimbrel
