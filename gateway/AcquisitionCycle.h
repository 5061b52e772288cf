#pragma once

#include "gateway/GatewayEvents.h"
#include "settings/Setting.h"
#include "settings/VariableSlots.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace nimbrel
{

class FileStore;
class SerialPort;
class Timer;

// Start, Stop, the minute tick, the response time-out and the packet assembler. What
// happens leaves as signals; an accepted packet's reading is handed to the poster.
class AcquisitionCycle : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using Poster = std::function<void(const Reading &reading)>;

    // dataBuffer never grows past this; a logger packet is far shorter.
    static constexpr qsizetype kDataBufferLimit = 64 * 1024;

    // settings is asked for a setting's text at the moment of use; slotTable is read at Start
    // and at every packet.
    AcquisitionCycle(SettingsAccess &settings, const VariableSlots &slotTable, SerialPort &port,
                     Timer &timer1, Timer &timer2, FileStore &files, QObject *parent = nullptr);

    void setPoster(Poster poster);
    // The clock that stamps readings and log file lines; the time in UTC by default.
    void setClock(Clock clock);
    bool running() const;
    // Where each accepted packet's values are appended as a line; empty for nowhere.
    void setLogFile(const QString &path);

    // For a look from outside (tests): what the cycle holds now.
    const QByteArray &dataBuffer() const { return m_dataBuffer; }
    const std::optional<int> &lastVar() const { return m_lastVar; }
    const qint64 &minuteCount() const { return m_minuteCount; }
    const qint64 &intervalMinutes() const { return m_intervalMinutes; }
    const QString &logFileName() const { return m_logFileName; }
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
    void appendLogFile(const Reading &reading);
    void emptyDataBuffer();

    QString setting(Setting s) const { return m_settings.setting(s); }

    SettingsAccess &m_settings;
    const VariableSlots &m_slotTable;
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

    QByteArray m_dataBuffer;      // one byte per character of the code page
    std::optional<int> m_lastVar; // unset counts as 0
    // The rest of a packet that outgrew dataBuffer is dropped up to its end.
    bool m_overflow = false;
    qint64 m_minuteCount = 0;
    qint64 m_intervalMinutes = 0;
    QString m_logFileName;

    QString m_endOfDataText;
    int m_endOfDataCode = -1;
    bool m_endOfDataKnown = false;

    // Kept from packet to packet so that the packet path reuses their memory.
    QString m_packetText;
    QStringList m_readingNames;
    std::vector<std::pair<qsizetype, qsizetype>> m_valueRanges;
};

} // namespace nimbrel
