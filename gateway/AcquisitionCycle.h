#pragma once

#include "gateway/GatewayEvents.h"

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
class FileStore;
class SerialPort;
class Timer;

// Start, Stop, the minute tick, the response time-out and the packet assembler. What
// happens leaves as signals; an accepted packet's form fields are handed to the poster.
class AcquisitionCycle : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // Posts entries 0 to members of the state's postName/postValue, the reading's fields.
    using Poster = std::function<void(int members, const Reading &reading)>;

    // dataBuffer never grows past this; a logger packet is far shorter.
    static constexpr qsizetype kDataBufferLimit = 64 * 1024;

    AcquisitionCycle(GatewayState &state, SerialPort &port, Timer &timer1, Timer &timer2,
                     FileStore &files, QObject *parent = nullptr);

    void setPoster(Poster poster);
    // The clock that stamps readings and log file lines; the time in UTC by default.
    void setClock(Clock clock);
    bool running() const;
    // Only the request at Start: Interval is neither read nor checked.
    void setOneReading(bool oneReading);

    void start();
    void stop();
    void minuteTick();
    void responseTimeOut();
    // One read from the port, whatever its size: an end-of-data byte anywhere in it ends
    // the packet there, and the bytes after it begin the next one.
    void processbyte(const QByteArray &InBuff);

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
    void packetAccepted(const nimbrel::Reading &reading);
    void packetMismatch(int valueCount, int expectedCount);
    void packetTooLong();
    void endOfDataInvalid(const QString &text);
    void logFileNotWritten(const QString &reason);
    void deviceLost(const QString &device);
    void deviceStillLost(const QString &device);
    void deviceReopened(const QString &device);
    void debugMessage(const QString &info);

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
    // The end-of-data code, or -1 for a text that is not one (reported once per text).
    int endOfDataCode();
    void appendRead(QByteArrayView bytes);
    void packetEnd();
    void appendLogFile(const QDateTime &time, int valueCount);
    void emptyDataBuffer();

    GatewayState &m_state;
    SerialPort &m_port;
    Timer &m_timer1;
    Timer &m_timer2;
    FileStore &m_files;
    Poster m_poster;
    Clock m_clock;

    bool m_running = false;
    bool m_oneReading = false;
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
    QStringList m_readingNames;
    std::vector<std::pair<qsizetype, qsizetype>> m_valueRanges;
};

} // namespace nimbrel
