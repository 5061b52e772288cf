#pragma once

#include "gateway/GatewayEvents.h"
#include "settings/DeviceConfiguration.h"
#include "settings/Setting.h"

#include <QObject>
#include <QString>

namespace nimbrel
{

class DiagnosticSink;
class GatewaySignals;
class Framer;
class SerialPort;
class Timer;

// The device's side of the gateway: Start and Stop, the port, the packet request at Start
// and every Interval minutes (Timer1), the response time-out (Timer2) and the reopening of
// a lost device. What the device sends goes to the framer; what happens is told as the
// gateway's signals.
class DeviceCycle : public QObject
{
    Q_OBJECT
public:
    // A lost device is tried again after 1, 2, 4 … s, at most a minute apart, whether or not
    // a packet request is due; a request that falls due meanwhile tries too.
    static constexpr int kFirstReopenMs = 1000;
    static constexpr int kLongestReopenMs = 60000;

    DeviceCycle(SerialPort &port, Timer &timer1, Timer &timer2, Timer &reopenTimer, Framer &framer,
                GatewaySignals &events, DiagnosticSink &log, QObject *parent = nullptr);

    // The device settings as they now stand; each value is used where it always was: the
    // trigger and time-out at each request, the delimiter at each packet, the end of data
    // at each read, the rest at Start.
    void setDeviceConfiguration(const DeviceConfiguration &config);
    // Only the request at Start: Interval is neither read nor checked.
    void setOneReading(bool oneReading);
    // A device that does not open at Start is tried again as a lost one is (1, 2, 4 … s),
    // and the run begins when it opens; Start is refused only for what no device can mend.
    void setWaitForDevice(bool wait);
    bool running() const;

    const qint64 &minuteCount() const { return m_minuteCount; }
    const qint64 &intervalMinutes() const { return m_intervalMinutes; }

    void start();
    void stop();
    // Settings reloaded while running: Interval counts from the next minute tick on, and a
    // changed port or speed reopens the device (a failure is a lost device, tried again).
    void takeReloadedSettings();
    void minuteTick();
    void responseTimeOut();

private:
    struct Request {
        int triggerByte = 0;
        int timeOutMs = 0;
    };

    // Leaves the cycle stopped with the port closed and says why.
    // Every timer off and the port closed.
    void closeDown();
    void refuseStart(const StartRefusal &refusal, const QString &detail);
    // The trigger and time-out as the settings now read; false (reported) when one is
    // invalid, as a refused Start when starting and as a skipped request otherwise.
    bool requestFromSettings(Request *request, bool starting);
    void sendPacketRequest(const Request &request);
    // The port is open: the minute tick runs and the first request goes out (none when the
    // settings no longer give one).
    void beginRun(const Request *request);
    void waitForDevice(const QString &reason);
    // At a packet request: reopens the lost device, or says why not.
    bool reopenPort();
    bool tryReopen(QString *reason);
    void reopened();
    void onReopenTimer();
    void waitToReopen();
    void onDeviceLost(const QString &reason);

    SerialPort &m_port;
    Timer &m_timer1;
    Timer &m_timer2;
    Timer &m_reopenTimer;
    Framer &m_framer;
    GatewaySignals &m_events;
    DiagnosticSink &m_log;
    DeviceConfiguration m_config;

    bool m_running = false;
    bool m_oneReading = false;
    bool m_waitForDevice = false;
    // Running, but the device has not opened since Start.
    bool m_waitingAtStart = false;
    int m_reopenDelayMs = kFirstReopenMs;
    qint64 m_minuteCount = 0;
    qint64 m_intervalMinutes = 0;
    // Fixed at Start, so that a lost device is reopened as it was first opened.
    QString m_comPort;
    qint32 m_baudRate = 0;
    QString m_device;
};

} // namespace nimbrel
