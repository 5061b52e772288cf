#include "gateway/Framer.h"

#include "gateway/Conversions.h"
#include "gateway/GatewaySignals.h"
#include "platform/DiagnosticSink.h"

namespace nimbrel
{

namespace
{

// Text of the code page into a string, reusing the string's memory where it can.
void assignCodePage(QString &to, QByteArrayView bytes)
{
    to.resize(bytes.size());
    char16_t *out = reinterpret_cast<char16_t *>(to.data());
    for (const char byte : bytes)
        *out++ = static_cast<unsigned char>(byte);
}

} // namespace

Framer::Framer(const VariableSlots &slotTable, GatewaySignals &events, DiagnosticSink &log,
               QObject *parent)
    : QObject(parent), m_slotTable(slotTable), m_events(events), m_log(log),
      m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
}

void Framer::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void Framer::setDeviceConfiguration(const DeviceConfiguration &config)
{
    if (config.endOfData.text != m_endOfData.text)
        m_endOfDataReported = false;
    m_endOfData = config.endOfData;
    m_delimiter = config.delimiter;
}

void Framer::addReadingListener(std::function<void(const Reading &)> listener)
{
    m_readingListeners.push_back(std::move(listener));
}

void Framer::takeSlots(bool asAtFirstStart)
{
    // A Start keeps the last enabled slot of before when none is enabled now; the settings
    // reloaded are read as at a first start, where there is none.
    if (asAtFirstStart)
        m_lastVar.reset();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (m_slotTable[slot].varUsed.enabled())
            m_lastVar = slot;
    }
}

void Framer::clear()
{
    // Keeps the memory (at most the bound) for the next packet.
    m_dataBuffer.resize(0);
    m_overflow = false;
}

void Framer::processbyte(const QByteArray &InBuff)
{
    QByteArrayView rest(InBuff);
    while (!rest.isEmpty()) {
        const int code = endOfDataCode();
        const qsizetype end = code < 0 ? -1 : rest.indexOf(char(code));
        if (end < 0) {
            appendRead(rest);
            return;
        }
        appendRead(rest.first(end));
        packetEnd();
        rest = rest.sliced(end + 1);
    }
}

int Framer::endOfDataCode()
{
    // A text that is not a code is reported once, at the first read that needs it.
    if (!m_endOfData.value && !m_endOfDataReported) {
        m_endOfDataReported = true;
        emit m_events.endOfDataInvalid(m_endOfData.text);
        m_log.write(QStringLiteral("End of data character \"%1\" %2: no packet ends, the reads "
                                   "are kept until the text is a code")
                        .arg(m_endOfData.text, m_endOfData.reason));
    }
    return m_endOfData.value.value_or(-1);
}

void Framer::appendRead(QByteArrayView bytes)
{
    if (m_overflow || bytes.isEmpty())
        return;
    if (m_dataBuffer.size() + bytes.size() > kDataBufferLimit) {
        m_dataBuffer.resize(0);
        m_overflow = true;
        emit m_events.packetTooLong();
        m_log.write(QStringLiteral("Data packet dropped: more than %1 bytes without an end of "
                                   "data character")
                        .arg(kDataBufferLimit));
        return;
    }
    m_dataBuffer.append(bytes);
}

void Framer::packetEnd()
{
    emit packetEnded();
    if (m_overflow) {
        // The end of a packet already dropped and reported.
        clear();
        return;
    }
    assignCodePage(m_packetText, m_dataBuffer);
    m_log.write(m_packetText);
    splitPacketRanges(m_packetText, m_delimiter, &m_valueRanges);
    m_dataBuffer.resize(0);

    const int lastVar = m_lastVar.value_or(0);
    if (m_valueRanges.size() != size_t(lastVar) + 1) {
        emit m_events.packetMismatch(int(m_valueRanges.size()), lastVar + 1);
        return;
    }
    Reading reading;
    reading.receivedAt = m_clock();
    reading.values.reserve(lastVar + 1);
    // The names change only when the variables are set up again: the list is shared.
    bool sameNames = m_readingNames.size() == lastVar + 1;
    for (int i = 0; i <= lastVar; ++i) {
        const auto [start, length] = m_valueRanges[i];
        reading.values.append(QStringView(m_packetText).sliced(start, length).toString());
        sameNames = sameNames && m_readingNames[i] == m_slotTable[i].varName.value_or(QString());
    }
    if (!sameNames) {
        m_readingNames.clear();
        for (int i = 0; i <= lastVar; ++i)
            m_readingNames.append(m_slotTable[i].varName.value_or(QString()));
    }
    reading.names = m_readingNames;
    emit m_events.packetAccepted(reading);
    for (const auto &listener : m_readingListeners)
        listener(reading);
}

} // namespace nimbrel
