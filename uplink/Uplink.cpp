#include "uplink/Uplink.h"

#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "platform/FileSystem.h"
#include "platform/TcpClient.h"
#include "uplink/FormPost.h"
#include "uplink/ParseUrl.h"
#include "uplink/ReplyStatus.h"

namespace nimbrel
{

namespace
{

// A status line longer than this is not one; the reply is still logged whole.
constexpr qsizetype kStatusLineLimit = 1024;
constexpr int kShownReasonLimit = 60;

QString targetText(const QString &host, qint32 port, bool secure)
{
    return QStringLiteral("%1:%2%3").arg(host).arg(port).arg(secure ? QStringLiteral(" (TLS)")
                                                                    : QString());
}

} // namespace

Uplink::Uplink(GatewayState &state, TcpClient &socket, GatewayView &view,
               const QString &serviceHost, QObject *parent)
    : QObject(parent), m_state(state), m_socket(socket), m_view(view), m_serviceHost(serviceHost)
{
    connect(&m_socket, &TcpClient::connected, this, &Uplink::onConnect);
    connect(&m_socket, &TcpClient::dataArrival, this, &Uplink::onDataArrival);
    connect(&m_socket, &TcpClient::closed, this, &Uplink::onClose);
    connect(&m_socket, &TcpClient::failed, this, &Uplink::onFailed);
}

void Uplink::createHTTPpost(int members)
{
    const bool logged = m_view.debugWindowVisible();
    HttpPost post = buildHTTPpost(m_state, members, m_serviceHost, logged);
    m_state.pendingRequest = std::move(post.request);
    if (logged)
        m_view.debugMessage(post.loggedCopy);
    // There is no time-out of our own: a backend that took the last request and never
    // answered is found out only here, and the log says so.
    if (logged && m_connected && !m_statusJudged && m_statusLine.isEmpty())
        m_view.debugMessage(QStringLiteral("Post to %1 not answered before the next post; that "
                                           "connection was closed")
                                .arg(targetText(m_exchangeHost, m_exchangePort, m_exchangeSecure)));
    m_socket.close();
    m_connected = false;
    m_statusJudged = false;
    m_accepted = false;
    m_statusLine.clear();

    // What the socket could only refuse later, or not at all, is said here and now. The
    // request stays waiting, as it would for a connection that never comes up.
    const QString location = m_state.setting(Setting::BackendLocation);
    if (!m_state.backendPortError.isEmpty()) {
        reportNotSent(QStringLiteral("Not sent: Backend Location port is not a number"),
                      QStringLiteral("Post not sent: in Backend Location \"%1\", %2")
                          .arg(location, m_state.backendPortError));
        return;
    }
    if (m_state.backendHost.isEmpty()) {
        reportNotSent(
            QStringLiteral("Not sent: Backend Location names no host"),
            QStringLiteral("Post not sent: Backend Location \"%1\" names no host").arg(location));
        return;
    }
    if (m_state.backendPort < 1 || m_state.backendPort > 65535) {
        reportNotSent(
            QStringLiteral("Not sent: backend port %1 is out of range").arg(m_state.backendPort),
            QStringLiteral("Post not sent: port %1 of Backend Location \"%2\" is not "
                           "from 1 to 65535")
                .arg(m_state.backendPort)
                .arg(location));
        return;
    }
    m_exchangeHost = m_state.backendHost;
    m_exchangePort = m_state.backendPort;
    m_exchangeSecure = m_state.backendSecure;
    m_socket.connectTo(m_state.backendHost, m_state.backendPort, m_state.backendSecure);
}

void Uplink::test()
{
    parseURL(m_state);
    if (!m_view.debugWindowVisible())
        m_view.showDebugWindow();
    m_state.postName[0] = QStringLiteral("test");
    m_state.postValue[0] = QStringLiteral("test");
    createHTTPpost(0);
}

void Uplink::onConnect()
{
    m_connected = true;
    if (!m_state.pendingRequest.isEmpty())
        m_socket.sendData(m_state.pendingRequest);
    m_state.pendingRequest.clear();
}

void Uplink::onDataArrival()
{
    const QByteArray data = m_socket.getData();
    m_view.debugMessage(fs::fromCodePage(data));
    watchStatusLine(data);
}

void Uplink::onClose()
{
    m_view.debugMessage(QStringLiteral("Disconnected from Server "));
    if (m_statusJudged)
        return;
    if (m_statusLine.isEmpty()) {
        m_statusJudged = true;
        m_view.setStatus(QStringLiteral("Post not accepted: no reply"));
        m_view.debugMessage(
            QStringLiteral("Post not accepted: %1 closed the connection without a reply")
                .arg(target()));
        return;
    }
    judgeStatusLine();
}

void Uplink::onFailed(const QString &reason)
{
    if (m_accepted) {
        m_view.debugMessage(
            QStringLiteral("Connection to %1 ended after the reply: %2").arg(target(), reason));
        return;
    }
    m_statusJudged = true;
    if (m_connected) {
        m_view.setStatus(QStringLiteral("Backend connection broken: ") + reason);
        m_view.debugMessage(
            QStringLiteral("Connection to %1 broke before a reply: %2").arg(target(), reason));
    } else {
        m_view.setStatus(QStringLiteral("Backend not reached: ") + reason);
        m_view.debugMessage(QStringLiteral("Post to %1 failed: %2").arg(target(), reason));
    }
}

void Uplink::watchStatusLine(const QByteArray &data)
{
    if (m_statusJudged)
        return;
    const qsizetype end = data.indexOf('\n');
    m_statusLine.append(end < 0 ? QByteArrayView(data) : QByteArrayView(data).first(end));
    if (end >= 0 || m_statusLine.size() >= kStatusLineLimit)
        judgeStatusLine();
}

void Uplink::judgeStatusLine()
{
    m_statusJudged = true;
    QByteArray line = m_statusLine.left(kStatusLineLimit);
    if (line.endsWith('\r'))
        line.chop(1);
    QByteArray reasonPhrase;
    const auto code = httpStatusCode(line, &reasonPhrase);
    if (code && *code >= 200 && *code <= 299) {
        m_accepted = true;
        return;
    }
    if (!code) {
        m_view.setStatus(QStringLiteral("Post not accepted: reply not understood"));
        m_view.debugMessage(
            QStringLiteral("Post not accepted: the reply of %1 does not begin with an HTTP "
                           "status line")
                .arg(target()));
        return;
    }
    QString shown = QString::number(*code);
    if (!reasonPhrase.isEmpty())
        shown += QLatin1Char(' ') + fs::fromCodePage(reasonPhrase.left(kShownReasonLimit));
    m_view.setStatus(QStringLiteral("Post not accepted: ") + shown);
    m_view.debugMessage(
        QStringLiteral("Post not accepted, %1 answered: %2").arg(target(), fs::fromCodePage(line)));
}

QString Uplink::target() const
{
    return targetText(m_state.backendHost, m_state.backendPort, m_state.backendSecure);
}

void Uplink::reportNotSent(const QString &status, const QString &detail)
{
    m_statusJudged = true;
    m_view.setStatus(status);
    m_view.debugMessage(detail);
}

} // namespace nimbrel
