/*
 * Asks a serial device for data by sending it one trigger byte, at start and again after each
 * interval, and turns the bytes that come back into readings. start() checks the settings and
 * opens the port; from then on m_timer1 ticks once a minute to count out the interval, while
 * m_timer2 limits the wait for an answer. Incoming bytes gather in m_dataBuffer until the end of
 * data byte, when the packet is split into values and passed on by signal, to the poster and to
 * the log file. m_overflow marks a packet that grew too long and whose remaining bytes are being
 * thrown away. Ticks and device losses are ignored unless a start has succeeded.
 */
#include "gateway/AcquisitionCycle.h"

#include "gateway/Conversions.h"
#include "gateway/PacketLog.h"
#include "platform/FileSystem.h"
#include "platform/SerialPort.h"
#include "platform/Timer.h"

#include <algorithm>
#include <span>

namespace nimbrel
{

namespace
{

constexpr int kMinuteMs = 60000;

// The port's reasons mostly name the device already; where one does not, the text does.
QString aboutDevice(const QString &device, const QString &reason, const QString &what)
{
    return reason.contains(device) ? reason : what + QStringLiteral(": ") + reason;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Text of the code page into a string, reusing the string's memory where it can.
void assignCodePage(QString &to, QByteArrayView bytes)
{
    to.resize(bytes.size());
    char16_t *out = reinterpret_cast<char16_t *>(to.data());
    // Byte 0xE9 becomes U+00E9. Without the cast to unsigned char a signed char would be
    // sign-extended to 0xFFE9.
    for (const char byte : bytes)
        *out++ = static_cast<unsigned char>(byte);
}

// Takes off spaces and tabs alone, not line ends. For text that is all blanks begin reaches end
// and the result is empty.
QString stripBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.sliced(begin, end - begin);
}

} // namespace

AcquisitionCycle::AcquisitionCycle(SettingsAccess &settings, const VariableSlots &slotTable,
                                   SerialPort &port, Timer &timer1, Timer &timer2, FileStore &files,
                                   QObject *parent)
    : QObject(parent), m_settings(settings), m_slotTable(slotTable), m_port(port), m_timer1(timer1),
      m_timer2(timer2), m_files(files), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    connect(&m_timer1, &Timer::tick, this, &AcquisitionCycle::minuteTick);
    connect(&m_timer2, &Timer::tick, this, &AcquisitionCycle::responseTimeOut);
    connect(&m_port, &SerialPort::dataRead, this, &AcquisitionCycle::processbyte);
    connect(&m_port, &SerialPort::deviceLost, this, &AcquisitionCycle::onDeviceLost);
}

void AcquisitionCycle::setPoster(Poster poster)
{
    m_poster = std::move(poster);
}

void AcquisitionCycle::setLogFile(const QString &path)
{
    m_logFileName = path;
}

void AcquisitionCycle::setOneReading(bool oneReading)
{
    m_oneReading = oneReading;
}

void AcquisitionCycle::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

bool AcquisitionCycle::running() const
{
    return m_running;
}

// Works in stages: settings, port name, line settings, opening, and at last the first request,
// sent at once instead of after one interval. A failure at any stage up to the opening goes
// through refuseStart, which leaves the run stopped.
void AcquisitionCycle::start()
{
    // Every number is checked before the port is touched, so a refused Start leaves the
    // port closed and the timers off.
    auto refuseSetting = [this](Setting setting, const QString &reason) {
        StartRefusal refusal;
        refusal.setting = setting;
        refusal.text = m_settings.setting(setting);
        refusal.reason = reason;
        refuseStart(refusal, QStringLiteral("Start refused: %1 %2 %3")
                                 .arg(settingLabel(setting), quoted(refusal.text), reason));
    };
    QString reason;
    const QString comPort = stripBlanks(setting(Setting::ComPort));
    if (resolvePortName(comPort, &reason).isEmpty())
        return refuseSetting(Setting::ComPort, QStringLiteral("is not usable: ") + reason);
    const auto baudRate = baudRateFromText(setting(Setting::PortSpeed), &reason);
    if (!baudRate)
        return refuseSetting(Setting::PortSpeed, reason);
    // For one reading the interval is 0. minuteTick raises its count before comparing, so the
    // first tick compares 1 with 0 and no further request is due.
    const auto interval = m_oneReading
                              ? std::optional<qint64>(0)
                              : intervalMinutesFromText(setting(Setting::Interval), &reason);
    if (!interval)
        return refuseSetting(Setting::Interval, reason);
    Request request;
    // requestFromSettings has already refused the start and reported why, so nothing more is said
    // here.
    if (!requestFromSettings(&request, true))
        return;
    // Converted here just to check it. The code itself is looked up by endOfDataCode as bytes
    // arrive, so a change during the run takes effect.
    if (!byteCodeFromText(setting(Setting::EndOfData), &reason))
        return refuseSetting(Setting::EndOfData, reason);

    emit starting();
    // A new run begins clean: nothing left from before is part of its first packet.
    emptyDataBuffer();
    m_overflow = false;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        // Ends as the highest enabled slot, and packetEnd expects a value for every slot up to it:
        // with slots 0 and 3 enabled it is 3, and a packet must hold four values.
        if (m_slotTable[slot].varUsed.enabled())
            m_lastVar = slot;
    }
    // A port still open from an earlier run is closed first, so that the new name and line
    // settings are applied to a closed port.
    if (m_port.portOpen())
        m_port.setPortOpen(false, &reason);
    StartRefusal refusal;
    refusal.comPort = comPort;
    if (!m_port.setCommPort(comPort, &reason)) {
        refusal.kind = StartRefusal::Kind::PortName;
        refusal.reason = reason;
        return refuseStart(refusal, QStringLiteral("Start refused: cannot use COM port %1: %2")
                                        .arg(quoted(comPort), reason));
    }
    const QString device = m_port.devicePath();
    // A speed of 9600 gives "9600,n,8,1": no parity, eight data bits, one stop bit.
    const QString lineSettings = QString::number(*baudRate) + QStringLiteral(",n,8,1");
    refusal.device = device;
    refusal.lineSettings = lineSettings;
    if (!m_port.setSettings(lineSettings, &reason)) {
        refusal.kind = StartRefusal::Kind::LineSettings;
        refusal.reason =
            aboutDevice(device, reason, device + QStringLiteral(" refused ") + lineSettings);
        return refuseStart(
            refusal,
            QStringLiteral("Start refused: %1 (COM port %2)").arg(refusal.reason, quoted(comPort)));
    }
    if (!m_port.setPortOpen(true, &reason)) {
        refusal.kind = m_port.lastOpenFailure() == SerialPort::OpenFailure::InUse
                           ? StartRefusal::Kind::PortInUse
                           : StartRefusal::Kind::PortOpen;
        refusal.reason = aboutDevice(device, reason, QStringLiteral("cannot open ") + device);
        return refuseStart(
            refusal,
            QStringLiteral("Start refused: %1 (COM port %2)").arg(refusal.reason, quoted(comPort)));
    }
    m_running = true;
    // Kept for reopenPort, which goes back to the port and speed this run began with even if the
    // settings have been edited since.
    m_comPort = comPort;
    m_lineSettings = lineSettings;
    m_device = device;
    m_minuteCount = 0;
    m_intervalMinutes = *interval;
    m_timer1.setInterval(kMinuteMs);
    m_timer1.setEnabled(true);
    emit started(device);
    emit debugMessage(QStringLiteral("Started"));
    m_overflow = false;
    // If this send fails the run still goes on, and minuteTick tries again when the interval is
    // over.
    sendPacketRequest(request);
}

// Puts everything into the stopped state before the signals go out, so a slot that asks running()
// gets false. A run that was already going when start() was called ends here too.
void AcquisitionCycle::refuseStart(const StartRefusal &refusal, const QString &detail)
{
    m_running = false;
    m_timer1.setEnabled(false);
    m_timer2.setEnabled(false);
    if (m_port.portOpen()) {
        QString ignored;
        m_port.setPortOpen(false, &ignored);
    }
    emit startRefused(refusal);
    emit debugMessage(detail);
}

// Reads the time-out and the trigger afresh, so edits made during a run count from the next
// request. With starting set, a bad text ends the start; otherwise this one request is skipped and
// the run goes on. The request is filled in only when both texts convert.
bool AcquisitionCycle::requestFromSettings(Request *request, bool starting)
{
    QString reason;
    auto report = [&](Setting setting) {
        const QString detailPrefix = starting ? QStringLiteral("Start refused: ")
                                              : QStringLiteral("Packet request skipped: ");
        const QString detail = detailPrefix + settingLabel(setting) + QLatin1Char(' ') +
                               quoted(m_settings.setting(setting)) + QLatin1Char(' ') + reason;
        if (starting) {
            StartRefusal refusal;
            refusal.setting = setting;
            refusal.text = m_settings.setting(setting);
            refusal.reason = reason;
            refuseStart(refusal, detail);
        } else {
            emit requestSkipped(setting);
            emit debugMessage(detail);
        }
        return false;
    };
    const auto timeOutMs = timeOutMsFromText(setting(Setting::TimeOut), &reason);
    if (!timeOutMs)
        return report(Setting::TimeOut);
    const auto trigger = byteCodeFromText(setting(Setting::Trigger), &reason);
    if (!trigger)
        return report(Setting::Trigger);
    request->triggerByte = *trigger;
    request->timeOutMs = *timeOutMs;
    return true;
}

// The countdown begins after the byte has been handed to the port. A failed send returns before
// touching m_timer2, so it starts no new wait for an answer.
void AcquisitionCycle::sendPacketRequest(const Request &request)
{
    QString reason;
    // The count-and-character constructor makes an array of exactly one byte, even when the
    // trigger is 0.
    if (!m_port.output(QByteArray(1, char(request.triggerByte)), &reason)) {
        const QString why =
            aboutDevice(m_device, reason, QStringLiteral("cannot send to ") + m_device);
        emit triggerNotSent(m_device, why);
        emit debugMessage(QStringLiteral("Packet request failed: ") + why);
        return;
    }
    // A countdown still running from an earlier request starts over from now.
    m_timer2.setEnabled(false);
    m_timer2.setInterval(request.timeOutMs);
    m_timer2.setEnabled(true);
    emit packetRequested();
    emit debugMessage(QStringLiteral("Requesting packet"));
}

// Unfinished bytes are dropped without being reported as a packet. The state is settled before
// stopped() is emitted, so a slot may call start() again from there.
void AcquisitionCycle::stop()
{
    m_timer1.setEnabled(false);
    m_timer2.setEnabled(false);
    if (m_port.portOpen()) {
        QString ignored;
        m_port.setPortOpen(false, &ignored);
    }
    emptyDataBuffer();
    m_overflow = false;
    m_running = false;
    emit debugMessage(QStringLiteral("Stopped"));
    emit stopped();
}

void AcquisitionCycle::minuteTick()
{
    if (!m_running)
        return;
    ++m_minuteCount;
    // With an interval of 5, ticks one to four return here and the fifth sends the request.
    if (m_minuteCount != m_intervalMinutes)
        return;
    Request request;
    // The settings are checked first, so a bad time-out or trigger does not lead to a lost device
    // being reopened for nothing.
    if (requestFromSettings(&request, false) && (m_port.portOpen() || reopenPort())) {
        // Bytes of an answer that never finished would otherwise become the beginning of the new
        // packet.
        emptyDataBuffer();
        m_overflow = false;
        sendPacketRequest(request);
    }
    // Reset even when the request was skipped or failed, so the next try comes a full interval
    // later and the exact comparison above can match again.
    m_minuteCount = 0;
}

bool AcquisitionCycle::reopenPort()
{
    QString reason;
    // Each step runs only if the one before it succeeded, so reason tells of the step that failed.
    const bool ok = m_port.setCommPort(m_comPort, &reason) &&
                    m_port.setSettings(m_lineSettings, &reason) &&
                    m_port.setPortOpen(true, &reason);
    if (!ok) {
        emit deviceStillLost(m_device);
        emit debugMessage(
            QStringLiteral("Packet request skipped: ") +
            aboutDevice(m_device, reason, QStringLiteral("cannot reopen ") + m_device));
        return false;
    }
    emptyDataBuffer();
    m_overflow = false;
    emit deviceReopened(m_device);
    emit debugMessage(QStringLiteral("Reopened ") + m_device);
    return true;
}

// The run itself stays on: m_running and m_timer1 are left alone, so minuteTick keeps counting and
// calls reopenPort at the next request if the port is not open.
void AcquisitionCycle::onDeviceLost(const QString &reason)
{
    if (!m_running)
        return;
    // The packet under way cannot end now; waiting for its time-out would only hide this.
    m_timer2.setEnabled(false);
    emptyDataBuffer();
    m_overflow = false;
    emit deviceLost(m_device);
    QString why =
        aboutDevice(m_device, reason, QStringLiteral("lost the serial device ") + m_device);
    // Indexing an empty string would be out of bounds, hence the check.
    if (!why.isEmpty())
        why[0] = why[0].toUpper();
    emit debugMessage(why + QStringLiteral("; it is reopened at each packet request"));
}

// The time runs from the request to the end of the packet; bytes that arrive do not extend it, so
// a packet cut short is also dropped here. The timer is switched off so that it does not tick
// again before the next request.
void AcquisitionCycle::responseTimeOut()
{
    emptyDataBuffer();
    m_overflow = false;
    m_timer2.setEnabled(false);
    emit deviceNotResponding();
    emit debugMessage(QStringLiteral("Time out, device not responding"));
}

// Reads need not line up with packets. With 13 as the end code, a read of "1,2", 13, "3,4", 13,
// "5" ends two packets and leaves "5" in the buffer for the next read to continue.
void AcquisitionCycle::processbyte(const QByteArray &InBuff)
{
    QByteArrayView rest(InBuff);
    while (!rest.isEmpty()) {
        const int code = endOfDataCode();
        // Without a valid code nothing is searched for, and all the bytes go to the buffer as part
        // of one unfinished packet.
        const qsizetype end = code < 0 ? -1 : rest.indexOf(char(code));
        if (end < 0) {
            appendRead(rest);
            return;
        }
        appendRead(rest.first(end));
        packetEnd();
        // The end byte itself is stepped over and belongs to neither packet.
        rest = rest.sliced(end + 1);
    }
}

int AcquisitionCycle::endOfDataCode()
{
    // Taken afresh whenever the setting's text differs from the one last converted.
    const QString text = setting(Setting::EndOfData);
    // isSharedWith spares comparing characters when both strings use the same memory. An invalid
    // text is remembered as well, as -1, so it is reported once and not at each read.
    if (m_endOfDataKnown && (text.isSharedWith(m_endOfDataText) || text == m_endOfDataText))
        return m_endOfDataCode;
    QString reason;
    const auto code = byteCodeFromText(text, &reason);
    m_endOfDataText = text;
    m_endOfDataKnown = true;
    m_endOfDataCode = code.value_or(-1);
    if (!code) {
        emit endOfDataInvalid(text);
        emit debugMessage(QStringLiteral("End of data character %1 %2: no packet ends, the "
                                         "reads are kept until the text is a code")
                              .arg(quoted(text), reason));
    }
    return m_endOfDataCode;
}

void AcquisitionCycle::appendRead(QByteArrayView bytes)
{
    if (m_overflow || bytes.isEmpty())
        return;
    // A packet of exactly kDataBufferLimit bytes is kept; one byte more drops it whole. From then
    // on m_overflow makes this method ignore bytes until packetEnd or a reset clears it, so the
    // packet is reported once.
    if (m_dataBuffer.size() + bytes.size() > kDataBufferLimit) {
        emptyDataBuffer();
        m_overflow = true;
        emit packetTooLong();
        emit debugMessage(QStringLiteral("Data packet dropped: more than %1 bytes without an "
                                         "end of data character")
                              .arg(kDataBufferLimit));
        return;
    }
    m_dataBuffer.append(bytes);
}

void AcquisitionCycle::emptyDataBuffer()
{
    // Keeps the memory (at most the bound) for the next packet.
    m_dataBuffer.resize(0);
}

// Runs once per end byte, with the buffer holding what came before it. The text is split and its
// number of values checked before a reading is made, so a packet of the wrong length reaches
// neither the poster nor the log file.
void AcquisitionCycle::packetEnd()
{
    m_timer2.setEnabled(false);
    if (m_overflow) {
        // The end of a packet already dropped and reported.
        m_overflow = false;
        emptyDataBuffer();
        return;
    }
    assignCodePage(m_packetText, m_dataBuffer);
    emit debugMessage(m_packetText);
    // The ranges are positions within m_packetText, which must stay unchanged until the values
    // have been copied out below.
    splitPacketRanges(m_packetText, setting(Setting::Delimiter), &m_valueRanges);
    emptyDataBuffer();

    // When no enabled slot has been found, one value is expected.
    const int lastVar = m_lastVar.value_or(0);
    if (m_valueRanges.size() != size_t(lastVar) + 1) {
        emit packetMismatch(int(m_valueRanges.size()), lastVar + 1);
        return;
    }
    Reading reading;
    reading.receivedAt = m_clock();
    reading.values.reserve(lastVar + 1);
    // The names change only when the variables are set up again: the list is shared.
    bool sameNames = m_readingNames.size() == lastVar + 1;
    for (int i = 0; i <= lastVar; ++i) {
        const auto [start, length] = m_valueRanges[i];
        // toString makes a copy, since the next packet overwrites m_packetText while the reading
        // may still be in use.
        reading.values.append(QStringView(m_packetText).sliced(start, length).toString());
        sameNames = sameNames && m_readingNames[i] == m_slotTable[i].varName.value_or(QString());
    }
    if (!sameNames) {
        // The list is implicitly shared, so clearing it detaches this copy, and readings handed
        // out earlier keep their old names.
        m_readingNames.clear();
        for (int i = 0; i <= lastVar; ++i)
            m_readingNames.append(m_slotTable[i].varName.value_or(QString()));
    }
    reading.names = m_readingNames;
    emit packetAccepted(reading);
    // The signal comes first, then the poster, then the log file, all with the same reading. A
    // poster that is not set is passed over, and so is an empty log file name.
    if (m_poster)
        m_poster(reading);

    if (!m_logFileName.isEmpty())
        appendLogFile(reading);
}

// A failed write is reported and this line is not tried again; the run continues and the next
// reading is appended as usual.
void AcquisitionCycle::appendLogFile(const Reading &reading)
{
    const QByteArray line =
        logFileLine(reading.receivedAt,
                    std::span<const QString>(reading.values.constData(), reading.values.size()));
    QString reason;
    if (!m_files.append(m_logFileName, line, &reason)) {
        emit logFileNotWritten(reason);
        emit debugMessage(QStringLiteral("Log file %1 not written: %2").arg(m_logFileName, reason));
    }
}

} // namespace nimbrel
