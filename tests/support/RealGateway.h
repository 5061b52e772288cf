#pragma once

// The gateway unit on real parts, as a user's machine runs it: the platform's serial port
// (a pseudo-terminal with the simulated logger), a socket to a backend on 127.0.0.1 and the
// response timer. The minute tick, the retry wait and the reply wait are given by hand, so
// that nothing waits a minute. Also the developer tools, run as processes.

#include "BuildConfig.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "platform/QtSerialPort.h"
#include "platform/QtTcpClient.h"
#include "platform/QtTimer.h"
#include "tests/support/FakeTimer.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/GatewayRecorder.h"
#include "tests/support/NullCredentialStore.h"
#include "uplink/Uplink.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace nimbrel::test
{

inline constexpr int kToolWaitMs = 15000;

// A tool of this project (or, given as a path, any program) run for one test and ended by
// its own PID afterwards.
class Tool
{
public:
    Tool(const QString &name, const QStringList &arguments)
    {
        m_process.setProgram(
            name.contains(QLatin1Char('/')) ? name : QStringLiteral(NIMBREL_TOOLS_DIR "/") + name);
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

    bool started() { return m_process.waitForStarted(kToolWaitMs); }
    // Waits for a whole output line that begins with prefix; gives the rest of it.
    std::optional<QByteArray> waitForLine(const QByteArray &prefix, int timeoutMs = kToolWaitMs)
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
    qint64 pid() const { return m_process.processId(); }
    bool waitForExit(int timeoutMs = kToolWaitMs)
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

// The simulated logger's command line for the gateway's default device settings.
inline QStringList loggerArguments(const QString &link,
                                   const QString &mode = QStringLiteral("answer"),
                                   const QStringList &more = {})
{
    return QStringList{QStringLiteral("--link"),    link,
                       QStringLiteral("--values"),  QStringLiteral("27.8,45.0"),
                       QStringLiteral("--trigger"), QStringLiteral("33"),
                       QStringLiteral("--end"),     QStringLiteral("13"),
                       QStringLiteral("--mode"),    mode} +
           more;
}

// A post of body to /backend, byte for byte as the gateway sends it.
inline QByteArray expectedPost(const QByteArray &body)
{
    return "POST /backend HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "Accept-Language: en\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n"
           "Host: " +
           QByteArray(kServiceHost) + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nPragma: No-Cache\r\nConnection: Keep -Alive\r\n\r\n" + body;
}

// The gateway unit with two variables, temp and rh, on real parts.
class RealGateway
{
public:
    explicit RealGateway(std::function<std::unique_ptr<QtTcpClient>()> makeSocket = {},
                         const QString &settingsDirectory = {})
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

        GatewayParts parts;
        auto serial = std::make_unique<QtSerialPort>();
        auto minuteTimer = std::make_unique<FakeTimer>(QStringLiteral("timer1"));
        auto timeOutTimer = std::make_unique<QtTimer>();
        auto retry = std::make_unique<FakeTimer>(QStringLiteral("retry"));
        auto reply = std::make_unique<FakeTimer>(QStringLiteral("reply"));
        m_port = serial.get();
        m_minute = minuteTimer.get();
        m_timeOut = timeOutTimer.get();
        m_retry = retry.get();
        m_reply = reply.get();
        parts.serialPort = std::move(serial);
        parts.timer1 = std::move(minuteTimer);
        parts.timer2 = std::move(timeOutTimer);
        parts.retryTimer = std::move(retry);
        parts.replyTimer = std::move(reply);
        parts.makeSocket = [this, makeSocket] {
            auto client = makeSocket ? makeSocket() : std::make_unique<QtTcpClient>();
            m_socket = client.get();
            return std::unique_ptr<TcpClient>(std::move(client));
        };
        parts.store = std::make_unique<NullCredentialStore>();
        m_gateway = std::make_unique<Gateway>(std::move(parts), settings, settingsDirectory,
                                              QLatin1String(kServiceHost));
        for (int i = 0; i < 2; ++i)
            state().slotTable[i].varUsed = VarFlag::fromNumber(1);
        state().slotTable[0].varName = QStringLiteral("temp");
        state().slotTable[1].varName = QStringLiteral("rh");
        view.attach(*m_gateway);
        // Every read passes here after the cycle has taken it.
        QObject::connect(m_port, &SerialPort::dataRead, m_port, [this] {
            maxDataBuffer = std::max(maxDataBuffer, state().dataBuffer.size());
        });
    }

    void backendAt(quint16 port, const QString &scheme = QStringLiteral("http"))
    {
        settings.setSetting(Setting::BackendLocation,
                            QStringLiteral("%1://127.0.0.1:%2/backend").arg(scheme).arg(port));
    }

    SettingsTable settings;
    GatewayRecorder view;
    qsizetype maxDataBuffer = 0;

    Gateway &gateway() { return *m_gateway; }
    GatewayInternals::View state() { return GatewayInternals::state(*m_gateway); }
    DeviceCycle &cycle() { return GatewayInternals::cycle(*m_gateway); }
    Uplink &uplink() { return GatewayInternals::uplink(*m_gateway); }
    QtSerialPort &port() { return *m_port; }
    QtTcpClient &socket() { return *m_socket; }
    FakeTimer &minute() { return *m_minute; }
    QtTimer &timeOut() { return *m_timeOut; }
    FakeTimer &retry() { return *m_retry; }
    FakeTimer &reply() { return *m_reply; }

private:
    QtSerialPort *m_port = nullptr;
    QtTcpClient *m_socket = nullptr;
    FakeTimer *m_minute = nullptr;
    QtTimer *m_timeOut = nullptr;
    FakeTimer *m_retry = nullptr;
    FakeTimer *m_reply = nullptr;
    std::unique_ptr<Gateway> m_gateway;
};

} // namespace nimbrel::test
