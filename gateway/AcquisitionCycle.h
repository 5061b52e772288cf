#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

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

    // dataBuffer never grows past this; a logger packet is far shorter.
    static constexpr qsizetype kDataBufferLimit = 64 * 1024;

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

private:
    struct Request {
        int triggerByte = 0;
        int timeOutMs = 0;
    };

    // Leaves the cycle stopped with the port closed and says why.
    void refuseStart(const QString &status, const QString &detail);
    // The trigger and time-out as the boxes now read; false (reported) when one is invalid.
    bool requestFromSettings(Request *request, const QString &statusPrefix,
                             const QString &detailPrefix);
    void sendPacketRequest(const Request &request);
    bool reopenPort();
    void onDeviceLost(const QString &reason);
    // The end-of-data code, or -1 for a text that is not one (reported once per text).
    int endOfDataCode();
    void appendRead(const QByteArray &InBuff);
    void packetEnd();
    void appendLogFile(int valueCount);
    void emptyDataBuffer();

    GatewayState &m_state;
    SerialPort &m_port;
    Timer &m_timer1;
    Timer &m_timer2;
    Uplink &m_uplink;
    GatewayView &m_view;
    Clock m_clock;

    bool m_running = false;
    // Fixed at Start, so that a lost device is reopened as it was first opened.
    QString m_comPort;
    QString m_lineSettings;
    QString m_device;

    // The rest of a packet that outgrew dataBuffer is dropped up to its end.
    bool m_overflow = false;

    QString m_endOfDataText;
    int m_endOfDataCode = -1;
    bool m_endOfDataKnown = false;

    // Kept from packet to packet so that the packet path reuses their memory.
    QString m_packetText;
    std::vector<std::pair<qsizetype, qsizetype>> m_valueRanges;
};

} // namespace nimbrel
