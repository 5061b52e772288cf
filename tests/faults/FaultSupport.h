#pragma once

// What the fault tests share: the developer tools run as processes, and the gateway's core
// wired on real parts (serial port, socket, response timer) with only the minute tick
// given by hand.

#include "BuildConfig.h"
#include "gateway/AcquisitionCycle.h"
#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "platform/QtSerialPort.h"
#include "platform/QtTcpClient.h"
#include "platform/QtTimer.h"
#include "tests/support/FakeTimer.h"
#include "uplink/Uplink.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <functional>
#include <optional>

namespace nimbrel::test
{

inline constexpr int kFaultWaitMs = 15000;

// A tool of this project run for one test and ended by its own PID afterwards.
class Tool
{
public:
    Tool(const QString &name, const QStringList &arguments)
    {
        m_process.setProgram(QStringLiteral(NIMBREL_TOOLS_DIR "/") + name);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            // A backend prints every request; only the marker lines matter here, so what
            // is kept stays small whatever comes in.
            m_output += m_process.readAllStandardOutput();
            if (m_output.size() > kKeep)
                m_output = m_output.right(kKeep / 2);
        });
        m_process.start();
    }
    ~Tool() { end(); }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    // Waits for a whole output line that begins with prefix; gives the rest of it.
    std::optional<QByteArray> waitForLine(const QByteArray &prefix, int timeoutMs = kFaultWaitMs)
    {
        std::optional<QByteArray> found;
        (void)QTest::qWaitFor(
            [&] {
                qsizetype from = 0;
                for (qsizetype end; (end = m_output.indexOf('\n', from)) >= 0; from = end + 1) {
                    const QByteArray line = m_output.mid(from, end - from);
                    if (line.startsWith(prefix)) {
                        found = line.mid(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // How many whole output lines begin with prefix, among those still kept.
    int countLines(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &line : m_output.split('\n'))
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QByteArray output() const { return m_output; }
    bool waitForExit(int timeoutMs = kFaultWaitMs)
    {
        return QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; },
                               timeoutMs);
    }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    static constexpr qsizetype kKeep = 256 * 1024;
    QProcess m_process;
    QByteArray m_output;
};

// Keeps every status text and a bounded tail of the log; a sink (the real Debug window)
// may take every message as well.
class FaultView : public GatewayView
{
public:
    static constexpr int kKeptMessages = 400;
    static constexpr int kKeptLength = 2048;

    QStringList statuses;
    QStringList messages; // the last kKeptMessages, each cut to kKeptLength characters
    qint64 messageCount = 0;
    qsizetype longestMessage = 0;
    std::function<void(const QString &)> sink;

    void debugMessage(const QString &info) override
    {
        ++messageCount;
        longestMessage = std::max(longestMessage, info.size());
        messages.append(info.left(kKeptLength));
        if (messages.size() > kKeptMessages)
            messages.removeFirst();
        if (sink)
            sink(info);
    }
    void setStatus(const QString &text) override { statuses.append(text); }
    void setStartButton(const QString &caption, bool enabled) override
    {
        buttonCaption = caption;
        buttonEnabled = enabled;
    }
    bool debugWindowVisible() const override { return true; }
    void showDebugWindow() override {}

    QString status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    int statusCount(const QString &text) const { return int(statuses.count(text)); }
    bool logged(const QString &prefix) const
    {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const QString &m) { return m.startsWith(prefix); });
    }

    QString buttonCaption = QStringLiteral("Start");
    bool buttonEnabled = true;
};

// The core as the main window wires it, on real parts.
struct FaultGateway {
    FaultGateway()
    {
        settings.setSetting(Setting::MemberSignIn, QStringLiteral("lab user"));
        settings.setSetting(Setting::FeedPath, QStringLiteral("site/t1"));
        settings.setSetting(Setting::FeedPassword, QStringLiteral("pw"));
        settings.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
        settings.setSetting(Setting::Interval, QStringLiteral("1"));
        settings.setSetting(Setting::TimeOut, QStringLiteral("30"));
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        settings.setSetting(Setting::Delimiter, QStringLiteral(","));
        settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
        for (int i = 0; i < 2; ++i)
            state.slotTable[i].varUsed = VarFlag::fromNumber(1);
        state.slotTable[0].varName = QStringLiteral("temp");
        state.slotTable[1].varName = QStringLiteral("rh");
        // Every read passes here after the cycle has taken it.
        QObject::connect(&port, &SerialPort::onComm, &port, [this] {
            maxDataBuffer = std::max(maxDataBuffer, state.dataBuffer.size());
        });
    }
    void backendAt(quint16 port, const QString &scheme = QStringLiteral("http"))
    {
        settings.setSetting(Setting::BackendLocation,
                            QStringLiteral("%1://127.0.0.1:%2/backend").arg(scheme).arg(port));
    }

    SettingsTable settings;
    GatewayState state{settings};
    QtSerialPort port;
    FakeTimer minute{QStringLiteral("timer1")};
    QtTimer timeOut;
    QtTcpClient socket;
    FaultView view;
    Uplink uplink{state, socket, view, QLatin1String(kServiceHost)};
    AcquisitionCycle cycle{state, port, minute, timeOut, uplink, view};
    qsizetype maxDataBuffer = 0;
};

// The simulated logger's command line for the gateway's default device settings.
inline QStringList loggerArguments(const QString &link, const QString &mode,
                                   const QStringList &more = {})
{
    return QStringList{QStringLiteral("--link"),    link,
                       QStringLiteral("--values"),  QStringLiteral("27.8,45.0"),
                       QStringLiteral("--trigger"), QStringLiteral("33"),
                       QStringLiteral("--end"),     QStringLiteral("13"),
                       QStringLiteral("--mode"),    mode} +
           more;
}

} // namespace nimbrel::test
