/*
 * Runs the serial device through a run: opens the port, sends the trigger byte, watches for the
 * answer's time-out and gets a lost device back. The first timer ticks once a minute and counts
 * towards the next request, the second limits the wait for an answer, and the third spaces the
 * attempts to reopen the port. Received bytes go from the port straight to the framer, whose
 * end-of-packet signal stops the time-out. The framer is cleared wherever a packet under way is
 * given up, so that its remains never join the next one. A configuration has to be set before
 * start(), and again before takeReloadedSettings(), since both work from the stored copy.
 */
#include "gateway/DeviceCycle.h"

#include "gateway/Framer.h"
#include "gateway/GatewaySignals.h"
#include "platform/DiagnosticSink.h"

#include "platform/SerialPort.h"
#include "platform/Timer.h"

#include <algorithm>

namespace nimbrel
{

namespace
{

constexpr int kMinuteMs = 60000;

// The port's reasons mostly name the device already; where one does not, the text does.
QString aboutDevice(const QString &device, const QString &reason, const QString &what)
{
    // With the reason "Permission denied" for /dev/ttyUSB0, the result is "cannot open
    // /dev/ttyUSB0: Permission denied"; a reason that holds the device's name is returned as it
    // is.
    return reason.contains(device) ? reason : what + QStringLiteral(": ") + reason;
}

// The cause alone, where the port's reason also names the device: "No such file or
// directory" of "cannot open /dev/ttyUSB0: No such file or directory", "in use by another
// program" of "/dev/ttyUSB0 is in use by another program".
QString causeOnly(const QString &device, const QString &reason)
{
    for (const QString &prefix : {QStringLiteral("cannot open ") + device + QStringLiteral(": "),
                                  device + QStringLiteral(" is ")})
        if (reason.startsWith(prefix) && reason.size() > prefix.size())
            return reason.mid(prefix.size());
    return reason;
}

QString quoted(const QString &text)
{
    // The quotes keep an empty or blank setting visible in the log line.
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

// Port, timers, framer, signals and log are held by reference and must outlive this object.
DeviceCycle::DeviceCycle(SerialPort &port, Timer &timer1, Timer &timer2, Timer &reopenTimer,
                         Framer &framer, GatewaySignals &events, DiagnosticSink &log,
                         QObject *parent)
    : QObject(parent), m_port(port), m_timer1(timer1), m_timer2(timer2), m_reopenTimer(reopenTimer),
      m_framer(framer), m_events(events), m_log(log)
{
    m_reopenTimer.setEnabled(false);
    connect(&m_reopenTimer, &Timer::tick, this, &DeviceCycle::onReopenTimer);
    connect(&m_timer1, &Timer::tick, this, &DeviceCycle::minuteTick);
    connect(&m_timer2, &Timer::tick, this, &DeviceCycle::responseTimeOut);
    connect(&m_port, &SerialPort::dataRead, &m_framer, &Framer::processbyte);
    connect(&m_port, &SerialPort::deviceLost, this, &DeviceCycle::onDeviceLost);
    // A packet's end stops its countdown, whatever the packet holds.
    connect(&m_framer, &Framer::packetEnded, this, [this] { m_timer2.setEnabled(false); });
}

void DeviceCycle::setDeviceConfiguration(const DeviceConfiguration &config)
{
    // Storing the configuration leaves the port, the interval and the countdown of a run alone;
    // takeReloadedSettings() brings those up to date. Trigger and time-out are read from here at
    // every request, so they apply from the next one.
    m_config = config;
    m_framer.setDeviceConfiguration(config);
}

void DeviceCycle::setOneReading(bool oneReading)
{
    m_oneReading = oneReading;
}

void DeviceCycle::setWaitForDevice(bool wait)
{
    m_waitForDevice = wait;
}

bool DeviceCycle::running() const
{
    // Also true while the run waits for a device that is absent or lost, not just while the port
    // is open.
    return m_running;
}

void DeviceCycle::start()
{
    // Every number is checked before the port is touched, so a refused Start leaves the
    // port closed and the timers off.
    const DeviceConfiguration &config = m_config;
    // The settings hold values of different types, so this takes any of them and uses just the
    // text and the reason. Through refuseStart() it also ends a run that was still going.
    auto refuseSetting = [this](Setting setting, const auto &taken) {
        StartRefusal refusal;
        refusal.setting = setting;
        refusal.text = taken.text;
        refusal.reason = taken.reason;
        refuseStart(refusal, QStringLiteral("Start refused: %1 %2 %3")
                                 .arg(settingLabel(setting), quoted(taken.text), taken.reason));
    };
    if (!config.comPort.value)
        return refuseSetting(Setting::ComPort, config.comPort);
    if (!config.portSpeed.value)
        return refuseSetting(Setting::PortSpeed, config.portSpeed);
    if (!m_oneReading && !config.intervalMinutes.value)
        return refuseSetting(Setting::Interval, config.intervalMinutes);
    // Zero turns the minute requests off: the count is raised before it is compared, so it runs 1,
    // 2, 3 and never meets 0.
    const qint64 interval = m_oneReading ? 0 : *config.intervalMinutes.value;
    Request request;
    // The refusal has already been reported and the port closed by requestFromSettings().
    if (!requestFromSettings(&request, true))
        return;
    if (!config.endOfData.value)
        return refuseSetting(Setting::EndOfData, config.endOfData);
    const QString comPort = *config.comPort.value;
    const qint32 baudRate = *config.portSpeed.value;
    QString reason;

    emit m_events.starting();
    // A wait begun by this Start then counts as a new one and begins with the first delay, not
    // with one grown during an earlier wait.
    m_waitingAtStart = false;
    // A new run begins clean: nothing left from before is part of its first packet.
    m_framer.clear();
    m_framer.takeSlots();
    // Name and speed are set on a closed port, also when Start is given during a run.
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
    // The path is asked for after setCommPort(), since it belongs to the port name just set.
    const QString device = m_port.devicePath();
    // Only for the words of a refusal: the port takes the speed as a number.
    const QString lineSettings = QString::number(baudRate) + QStringLiteral(",n,8,1");
    refusal.device = device;
    refusal.lineSettings = lineSettings;
    if (!m_port.setSpeed(baudRate, &reason)) {
        refusal.kind = StartRefusal::Kind::LineSettings;
        refusal.reason =
            aboutDevice(device, reason, device + QStringLiteral(" refused ") + lineSettings);
        return refuseStart(
            refusal,
            QStringLiteral("Start refused: %1 (COM port %2)").arg(refusal.reason, quoted(comPort)));
    }
    const bool opened = m_port.setPortOpen(true, &reason);
    // A device that opened and then refused the line settings is no better for waiting.
    const bool deviceAbsent = !opened && m_port.lastOpenFailure() != SerialPort::OpenFailure::None;
    if (!opened && !(m_waitForDevice && deviceAbsent)) {
        // Three outcomes are told apart here: the device opened but refused its line settings,
        // another program holds it, or it could not be opened for some other reason.
        refusal.kind = !deviceAbsent ? StartRefusal::Kind::LineSettings
                       : m_port.lastOpenFailure() == SerialPort::OpenFailure::InUse
                           ? StartRefusal::Kind::PortInUse
                           : StartRefusal::Kind::PortOpen;
        refusal.reason = aboutDevice(device, reason, QStringLiteral("cannot open ") + device);
        return refuseStart(
            refusal,
            QStringLiteral("Start refused: %1 (COM port %2)").arg(refusal.reason, quoted(comPort)));
    }
    // Set before the wait as well, because onReopenTimer() does nothing unless a run is on.
    m_running = true;
    m_reopenTimer.setEnabled(false);
    // Kept for tryReopen(), and for takeReloadedSettings() to see whether the port has changed.
    m_comPort = comPort;
    m_baudRate = baudRate;
    m_device = device;
    m_intervalMinutes = interval;
    if (!opened)
        return waitForDevice(reason);
    beginRun(&request);
}

// The run proper, once the port is open. A null request starts the minute count without asking
// now, so the first request falls due after a full interval.
void DeviceCycle::beginRun(const Request *request)
{
    m_waitingAtStart = false;
    m_reopenDelayMs = kFirstReopenMs;
    m_minuteCount = 0;
    m_timer1.setInterval(kMinuteMs);
    m_timer1.setEnabled(true);
    emit m_events.started(m_device);
    m_log.write(QStringLiteral("Started"));
    // Bytes that came in since the port opened are dropped, so the answer to the first request
    // begins in an empty buffer.
    m_framer.clear();
    if (request)
        sendPacketRequest(*request);
}

void DeviceCycle::waitForDevice(const QString &reason)
{
    // Only the first call of a wait resets the delay. Later calls come from onReopenTimer() with
    // the delay already doubled, and resetting it here would undo that. Minutes are not counted
    // until the device opens.
    if (!m_waitingAtStart) {
        m_waitingAtStart = true;
        m_reopenDelayMs = kFirstReopenMs;
        m_timer1.setEnabled(false);
        m_timer2.setEnabled(false);
    }
    const QString cause = causeOnly(m_device, reason);
    emit m_events.waitingForDevice(m_device, cause, m_reopenDelayMs);
    m_log.write(QStringLiteral("Waiting for %1: %2; trying again in %3 s")
                    .arg(m_device, cause, QString::number(m_reopenDelayMs / 1000)));
    waitToReopen();
}

// Leaves the running flag and the framer to the caller. All three timers go off, so that no tick
// sends a request or reopens the port afterwards.
void DeviceCycle::closeDown()
{
    m_timer1.setEnabled(false);
    m_timer2.setEnabled(false);
    m_reopenTimer.setEnabled(false);
    if (m_port.portOpen()) {
        QString ignored;
        m_port.setPortOpen(false, &ignored);
    }
}

void DeviceCycle::refuseStart(const StartRefusal &refusal, const QString &detail)
{
    // Cleared before the signal goes out, so that a listener asking running() gets false.
    m_running = false;
    closeDown();
    emit m_events.startRefused(refusal);
    m_log.write(detail);
}

bool DeviceCycle::requestFromSettings(Request *request, bool starting)
{
    // Always returns false, so that a failed check can report and leave in one statement. When
    // starting, it also closes everything down through refuseStart().
    auto report = [&](Setting setting, const auto &taken) {
        const QString detailPrefix = starting ? QStringLiteral("Start refused: ")
                                              : QStringLiteral("Packet request skipped: ");
        const QString detail = detailPrefix + settingLabel(setting) + QLatin1Char(' ') +
                               quoted(taken.text) + QLatin1Char(' ') + taken.reason;
        if (starting) {
            StartRefusal refusal;
            refusal.setting = setting;
            refusal.text = taken.text;
            refusal.reason = taken.reason;
            refuseStart(refusal, detail);
        } else {
            emit m_events.requestSkipped(setting);
            m_log.write(detail);
        }
        return false;
    };
    // The time-out is checked first, so when both settings are invalid it is the one reported. The
    // request is filled in only after both have passed.
    if (!m_config.timeOutMs.value)
        return report(Setting::TimeOut, m_config.timeOutMs);
    if (!m_config.trigger.value)
        return report(Setting::Trigger, m_config.trigger);
    request->triggerByte = *m_config.trigger.value;
    request->timeOutMs = *m_config.timeOutMs.value;
    return true;
}

void DeviceCycle::sendPacketRequest(const Request &request)
{
    QString reason;
    // The trigger is sent as a single byte: code 200 goes out as 0xC8. If sending fails no
    // countdown is started, so this request is not reported a second time as a time-out.
    if (!m_port.output(QByteArray(1, char(request.triggerByte)), &reason)) {
        const QString why =
            aboutDevice(m_device, reason, QStringLiteral("cannot send to ") + m_device);
        emit m_events.triggerNotSent(m_device, why);
        m_log.write(QStringLiteral("Packet request failed: ") + why);
        return;
    }
    // A countdown still running from an earlier request starts over from now.
    m_timer2.restart(request.timeOutMs);
    emit m_events.packetRequested();
    m_log.write(QStringLiteral("Requesting packet"));
}

void DeviceCycle::stop()
{
    // The port is closed before the framer is cleared, so nothing read from it can fill the buffer
    // again. Without a run this still logs and signals the stop.
    closeDown();
    m_framer.clear();
    m_running = false;
    m_waitingAtStart = false;
    m_log.write(QStringLiteral("Stopped"));
    emit m_events.stopped();
}

// Brings a run in line with a new configuration without a restart. An invalid setting leaves the
// value in use as it was, and the port is touched only when its name or speed really differs.
void DeviceCycle::takeReloadedSettings()
{
    if (!m_running)
        return;
    if (!m_oneReading && m_config.intervalMinutes.value) {
        // With 45 minutes counted and the interval cut from 60 to 10, the count becomes 9 and the
        // next tick makes it 10. Left at 45 it would have passed 10 already, and the equality test
        // in minuteTick() would not match. With 7 counted it stays, and the request follows in 3
        // minutes.
        m_intervalMinutes = *m_config.intervalMinutes.value;
        // Minutes already counted past a shorter Interval: the next tick asks.
        if (m_intervalMinutes > 0 && m_minuteCount >= m_intervalMinutes)
            m_minuteCount = m_intervalMinutes - 1;
    }
    if (!m_config.comPort.value || !m_config.portSpeed.value)
        return;
    const QString comPort = *m_config.comPort.value;
    const qint32 baudRate = *m_config.portSpeed.value;
    if (comPort == m_comPort && baudRate == m_baudRate)
        return;
    // The answer under way is lost with the old port, so neither its countdown nor its first bytes
    // may carry over.
    m_timer2.setEnabled(false);
    m_framer.clear();
    QString reason;
    if (m_port.portOpen())
        m_port.setPortOpen(false, &reason);
    // Stored before the attempt because tryReopen() reads them, and kept if it fails, so that
    // later attempts go to the new port.
    m_comPort = comPort;
    m_baudRate = baudRate;
    const bool opened = tryReopen(&reason);
    // Without a path from the port the former device name stays, so that messages still name
    // something.
    if (!m_port.devicePath().isEmpty())
        m_device = m_port.devicePath();
    // Never open since Start: the run begins now, or the wait goes on, for the new device.
    if (m_waitingAtStart) {
        m_reopenTimer.setEnabled(false);
        m_reopenDelayMs = kFirstReopenMs;
        if (!opened)
            return waitForDevice(reason);
        Request request;
        // An unusable trigger or time-out costs just the first request here; the run begins all
        // the same.
        const bool requestUsable = requestFromSettings(&request, false);
        return beginRun(requestUsable ? &request : nullptr);
    }
    // A new port that does not open is treated like a lost device: it is reported and tried again
    // from the first delay. The minute count goes on either way.
    if (opened)
        reopened();
    else
        onDeviceLost(reason);
}

void DeviceCycle::minuteTick()
{
    if (!m_running)
        return;
    ++m_minuteCount;
    if (m_minuteCount != m_intervalMinutes)
        return;
    Request request;
    // The settings are checked first, so an invalid one does not lead to a reopening attempt. A
    // request that falls due while the device is lost tries the port at once and does not wait for
    // the reopen timer.
    if (requestFromSettings(&request, false) && (m_port.portOpen() || reopenPort())) {
        m_framer.clear();
        sendPacketRequest(request);
    }
    // Reset whether or not the request went out, so a skipped one is not made up for: the next
    // comes a full interval later.
    m_minuteCount = 0;
}

bool DeviceCycle::reopenPort()
{
    QString reason;
    if (!tryReopen(&reason)) {
        // The reopen timer and its delay are left alone on failure, so the attempts already
        // planned go on as before.
        emit m_events.deviceStillLost(m_device);
        m_log.write(QStringLiteral("Packet request skipped: ") +
                    aboutDevice(m_device, reason, QStringLiteral("cannot reopen ") + m_device));
        return false;
    }
    reopened();
    return true;
}

bool DeviceCycle::tryReopen(QString *reason)
{
    // Stops at the first step that fails, so the reason is that step's own.
    return m_port.setCommPort(m_comPort, reason) && m_port.setSpeed(m_baudRate, reason) &&
           m_port.setPortOpen(true, reason);
}

// Sends no request itself. After a reopening by timer or by new settings the next one comes with
// the minute count; in minuteTick() it follows directly.
void DeviceCycle::reopened()
{
    m_reopenTimer.setEnabled(false);
    m_reopenDelayMs = kFirstReopenMs;
    m_framer.clear();
    emit m_events.deviceReopened(m_device);
    m_log.write(QStringLiteral("Reopened ") + m_device);
}

void DeviceCycle::onReopenTimer()
{
    // Turned off at every tick, so that another attempt comes only if waitToReopen() asks for it,
    // with the delay then in force.
    m_reopenTimer.setEnabled(false);
    if (!m_running || m_port.portOpen())
        return;
    QString reason;
    if (m_waitingAtStart) {
        Request request;
        if (!tryReopen(&reason)) {
            // Doubled before waitForDevice() is called, so that its signal and log line name the
            // delay that is really waited.
            m_reopenDelayMs = std::min(m_reopenDelayMs * 2, kLongestReopenMs);
            return waitForDevice(reason);
        }
        // Checked at Start; a setting changed since then skips only this request.
        const bool requestUsable = requestFromSettings(&request, false);
        return beginRun(requestUsable ? &request : nullptr);
    }
    if (tryReopen(&reason)) {
        reopened();
        return;
    }
    // The delay doubles with each failure up to its limit; reopened() or a fresh loss sets it
    // back.
    m_reopenDelayMs = std::min(m_reopenDelayMs * 2, kLongestReopenMs);
    emit m_events.deviceStillLost(m_device);
    QString why = aboutDevice(m_device, reason, QStringLiteral("cannot reopen ") + m_device);
    // An empty text has no first character to change.
    if (!why.isEmpty())
        why[0] = why[0].toUpper();
    m_log.write(why + QStringLiteral("; trying again in %1 s").arg(m_reopenDelayMs / 1000));
    waitToReopen();
}

void DeviceCycle::waitToReopen()
{
    m_reopenTimer.restart(m_reopenDelayMs);
}

void DeviceCycle::onDeviceLost(const QString &reason)
{
    // A loss told after the run has ended must not start the reopen timer again.
    if (!m_running)
        return;
    // The packet under way cannot end now; waiting for its time-out would only hide this.
    m_timer2.setEnabled(false);
    m_framer.clear();
    emit m_events.deviceLost(m_device);
    QString why =
        aboutDevice(m_device, reason, QStringLiteral("lost the serial device ") + m_device);
    if (!why.isEmpty())
        why[0] = why[0].toUpper();
    // The minute timer keeps running, so requests still fall due while the device is away.
    m_reopenDelayMs = kFirstReopenMs;
    m_log.write(why + QStringLiteral("; trying to reopen it in %1 s").arg(m_reopenDelayMs / 1000));
    waitToReopen();
}

void DeviceCycle::responseTimeOut()
{
    // What has arrived of the answer is thrown away. The port stays open and the run goes on, with
    // the next request at its usual minute.
    m_framer.clear();
    // One unanswered request gives one report; the countdown starts again with the next request
    // sent.
    m_timer2.setEnabled(false);
    emit m_events.deviceNotResponding();
    m_log.write(QStringLiteral("Time out, device not responding"));
}

} // namespace nimbrel
