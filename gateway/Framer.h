#pragma once

#include "gateway/GatewayEvents.h"
#include "settings/DeviceConfiguration.h"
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

class DiagnosticSink;
class GatewaySignals;

// The packet assembler: whole reads from the port into dataBuffer, up to the end-of-data
// byte, then the packet split at the delimiter into a Reading of the slots up to the last
// enabled one.
class Framer : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // dataBuffer never grows past this; a logger packet is far shorter.
    static constexpr qsizetype kDataBufferLimit = 64 * 1024;

    // Packets and their fates are told as the gateway's signals.
    Framer(const VariableSlots &slotTable, GatewaySignals &events, DiagnosticSink &log,
           QObject *parent = nullptr);

    // The clock that stamps readings; the time in UTC by default.
    void setClock(Clock clock);
    // The end of data is taken at each read, the delimiter at each packet.
    void setDeviceConfiguration(const DeviceConfiguration &config);
    // At Start: the last enabled slot sets how many values a packet has.
    void takeSlots(bool asAtFirstStart = false);
    // listener gets each accepted packet's reading, after the gateway's packetAccepted.
    void addReadingListener(std::function<void(const Reading &)> listener);
    // Nothing received so far is part of the next packet.
    void clear();

    // One read from the port, whatever its size: an end-of-data byte anywhere in it ends
    // the packet there, and the bytes after it begin the next one.
    void processbyte(const QByteArray &InBuff);

    const QByteArray &dataBuffer() const { return m_dataBuffer; }
    const std::optional<int> &lastVar() const { return m_lastVar; }

signals:
    // An end-of-data byte came, whatever becomes of the packet.
    void packetEnded();

private:
    // The end-of-data code, or -1 for a text that is not one (reported once per text).
    int endOfDataCode();
    void appendRead(QByteArrayView bytes);
    void packetEnd();

    const VariableSlots &m_slotTable;
    GatewaySignals &m_events;
    DiagnosticSink &m_log;
    Clock m_clock;
    std::vector<std::function<void(const Reading &)>> m_readingListeners;
    QString m_delimiter;
    SettingValue<int> m_endOfData;
    bool m_endOfDataReported = false;

    QByteArray m_dataBuffer;      // one byte per character of the code page
    std::optional<int> m_lastVar; // unset counts as 0
    // The rest of a packet that outgrew dataBuffer is dropped up to its end.
    bool m_overflow = false;

    // Kept from packet to packet so that the packet path reuses their memory.
    QString m_packetText;
    QStringList m_readingNames;
    std::vector<std::pair<qsizetype, qsizetype>> m_valueRanges;
};

} // namespace nimbrel
