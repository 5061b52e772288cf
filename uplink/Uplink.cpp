#include "uplink/Uplink.h"

#include "platform/DiagnosticSink.h"
#include "platform/FileSystem.h"
#include "platform/TcpClient.h"
#include "uplink/ReplyStatus.h"

namespace nimbrel
{

namespace
{

constexpr int kShownReasonLimit = 60;

// Whether the first line, cut short by the close, may still be the start of a status line;
// anything else is no HTTP reply, and sending the post again would not make it one.
bool couldBeginStatusLine(QByteArrayView line)
{
    constexpr QByteArrayView kName = "HTTP/";
    const qsizetype n = qMin(line.size(), kName.size());
    return line.first(n) == kName.first(n);
}

QString targetText(const QString &host, qint32 port, bool secure)
{
    // An IPv6 address in brackets, so that its own colons do not read as the port's.
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    // In one pass: a host's own "%2" (an IPv6 zone) is not taken for a place-holder.
    return QStringLiteral("%1:%2%3").arg(shown, QString::number(port),
                                         secure ? QStringLiteral(" (TLS)") : QString());
}

} // namespace

Uplink::Uplink(TcpClient &socket, DiagnosticSink &log, QObject *parent)
    : QObject(parent), m_socket(socket), m_log(log)
{
    connect(&m_socket, &TcpClient::connected, this, &Uplink::onConnect);
    connect(&m_socket, &TcpClient::dataArrival, this, &Uplink::onDataArrival);
    connect(&m_socket, &TcpClient::closed, this, &Uplink::onClose);
    connect(&m_socket, &TcpClient::failed, this, &Uplink::onFailed);
}

void Uplink::send(const QByteArray &request, const QString &loggedCopy,
                  const BackendAddress &address, bool test)
{
    if (!loggedCopy.isEmpty())
        m_log.write(loggedCopy);
    m_lastRequest = request;
    m_pendingRequest = request;
    // A backend that took the last request and never answered is found out only here,
    // and the log says so.
    if (m_connected && !m_statusJudged && m_reply.received() == 0)
        m_log.write(QStringLiteral("Post to %1 not answered before the next post; that "
                                   "connection was closed")
                        .arg(target()));
    abandon();
    m_address = address;
    m_test = test;
    connectTo(address);
}

void Uplink::giveUp(int waitedMs)
{
    if (!m_inFlight)
        return;
    m_socket.close();
    logReply();
    // Judged already, the connection only lingered: it ends here without a word.
    if (m_statusJudged)
        return finish();
    const QString where = target();
    const bool connected = m_connected;
    PostFailure failure;
    failure.kind = PostFailure::Kind::NoReply;
    const QString seconds = QString::number(waitedMs / 1000);
    fail(failure, connected ? QStringLiteral("Post not accepted: no status line from %1 within "
                                             "%2 s; the connection was closed")
                                  .arg(where, seconds)
                            : QStringLiteral("Post not accepted: no connection to %1 within %2 s")
                                  .arg(where, seconds));
    finish();
}

void Uplink::finish()
{
    if (!m_inFlight)
        return;
    m_inFlight = false;
    emit ended();
}

void Uplink::abandon()
{
    m_socket.close();
    m_inFlight = false;
    m_connected = false;
    m_statusJudged = false;
    m_accepted = false;
    m_reply.reset();
    m_replyLogged = false;
}

void Uplink::connectTo(const BackendAddress &address)
{
    m_inFlight = true;
    // What the socket could only refuse later, or not at all, is said here and now.
    auto notSent = [this](const QString &status, const QString &detail) {
        PostFailure failure;
        failure.kind = PostFailure::Kind::NotSent;
        failure.reason = status;
        fail(failure, detail);
        finish();
    };
    if (!address.refusal.isEmpty())
        return notSent(QStringLiteral("Not sent: Backend Location ") + address.refusal,
                       QStringLiteral("Post not sent: Backend Location \"%1\" %2")
                           .arg(address.location, address.refusal));
    if (!address.portError.isEmpty())
        return notSent(QStringLiteral("Not sent: Backend Location port is not a number"),
                       QStringLiteral("Post not sent: in Backend Location \"%1\", %2")
                           .arg(address.location, address.portError));
    if (address.host.isEmpty())
        return notSent(QStringLiteral("Not sent: Backend Location names no host"),
                       QStringLiteral("Post not sent: Backend Location \"%1\" names no host")
                           .arg(address.location));
    if (address.port < 1 || address.port > 65535)
        return notSent(
            QStringLiteral("Not sent: backend port %1 is out of range").arg(address.port),
            QStringLiteral("Post not sent: port %1 of Backend Location \"%2\" is not "
                           "from 1 to 65535")
                .arg(address.port)
                .arg(address.location));
    m_socket.connectTo(address.host, address.port, address.secure);
}

void Uplink::onConnect()
{
    m_connected = true;
    if (m_pendingRequest.isEmpty())
        return;
    m_socket.sendData(m_pendingRequest);
    m_pendingRequest.clear();
    emit postSent(m_test);
}

void Uplink::onDataArrival()
{
    if (!m_inFlight)
        return;
    m_reply.feed(m_socket.getData());
    watchStatusLine();
    // A server that keeps the connection open after the whole reply (the request asks it to)
    // must not hold up the next post; nor is more than the bound read of any reply.
    if (m_inFlight && m_reply.complete()) {
        m_socket.close();
        onClose();
    }
}

void Uplink::onClose()
{
    logReply();
    m_log.write(QStringLiteral("Disconnected from Server "));
    if (!m_statusJudged && m_reply.received() == 0) {
        PostFailure failure;
        failure.kind = PostFailure::Kind::NoReply;
        fail(failure, QStringLiteral("Post not accepted: %1 closed the connection without a reply")
                          .arg(target()));
    } else if (!m_statusJudged && !couldBeginStatusLine(m_reply.statusLine())) {
        failNotHttp();
    } else if (!m_statusJudged) {
        // A reset reads as a close here; either way the connection ended inside the status
        // line, before any verdict: the post goes again.
        PostFailure failure;
        failure.kind = PostFailure::Kind::ConnectionBroken;
        failure.reason = QStringLiteral("the connection ended inside the status line");
        fail(failure, QStringLiteral("Connection to %1 broke before a reply: %2")
                          .arg(target(), failure.reason));
    }
    finish();
}

void Uplink::logReply()
{
    if (m_replyLogged || m_reply.received() == 0 || !m_log.listening())
        return;
    m_replyLogged = true;
    // Masked before it is cut: a password across the cut would show its first characters.
    QString text = maskedReply(m_reply.head(), m_lastRequest).left(ReplyReader::kLoggedLimit);
    if (m_reply.received() > m_reply.start().size())
        text += QStringLiteral("\n[%1 bytes in all; only the first %2 shown]")
                    .arg(m_reply.received())
                    .arg(m_reply.start().size());
    m_log.write(text);
}

void Uplink::onFailed(const QString &reason)
{
    logReply();
    if (m_statusJudged) {
        // Judged already: the connection's end adds nothing to the verdict.
        m_log.write(
            QStringLiteral("Connection to %1 ended after the reply: %2").arg(target(), reason));
        return finish();
    }
    PostFailure failure;
    failure.reason = reason;
    if (m_connected) {
        failure.kind = PostFailure::Kind::ConnectionBroken;
        fail(failure,
             QStringLiteral("Connection to %1 broke before a reply: %2").arg(target(), reason));
    } else {
        failure.kind = PostFailure::Kind::NotReached;
        fail(failure, QStringLiteral("Post to %1 failed: %2").arg(target(), reason));
    }
    finish();
}

void Uplink::watchStatusLine()
{
    if (!m_statusJudged && m_reply.statusLineComplete())
        judgeStatusLine();
}

void Uplink::judgeStatusLine()
{
    m_statusJudged = true;
    const QByteArray line = m_reply.statusLine();
    QByteArray reasonPhrase;
    const auto code = httpStatusCode(line, &reasonPhrase);
    // Judged as it came; shown masked, since a backend may echo the password in its reason
    // and the window, the journal and systemd's status all show what is said here.
    const QString phrase =
        fs::fromCodePage(passwordMasked(reasonPhrase, m_lastRequest).left(kShownReasonLimit));
    if (code && *code >= 200 && *code <= 299) {
        m_accepted = true;
        emit accepted(*code, phrase, m_test);
        return;
    }
    if (!code)
        return failNotHttp();
    PostFailure failure;
    failure.kind = PostFailure::Kind::NotAccepted;
    failure.statusCode = *code;
    failure.reasonPhrase = phrase;
    // Masked whole, then cut as the line judged was. A long line is judged before its end
    // is in, and the bytes so far may end inside an echo of the password.
    const QByteArray shown =
        passwordMaskedToCut(m_reply.statusLine(ReplyReader::kHeadLimit), m_lastRequest)
            .left(ReplyReader::kStatusLineLimit);
    fail(failure, QStringLiteral("Post not accepted, %1 answered: %2")
                      .arg(target(), fs::fromCodePage(shown)));
}

void Uplink::failNotHttp()
{
    PostFailure failure;
    failure.kind = PostFailure::Kind::NotUnderstood;
    fail(failure, QStringLiteral(
                      "Post not accepted: the reply of %1 does not begin with an HTTP status line")
                      .arg(target()));
}

QString Uplink::target() const
{
    return targetText(m_address.host, m_address.port, m_address.secure);
}

void Uplink::fail(PostFailure failure, const QString &detail)
{
    m_statusJudged = true;
    failure.test = m_test;
    emit failed(failure);
    m_log.write(detail);
}

} // namespace nimbrel
