/*
 * Carries one TCP or TLS connection at a time over a Qt socket and turns the socket's signals into
 * connected, dataArrival, closed and failed. connectTo() makes a new socket and
 * encryptConnection() adopts an open descriptor; both first discard what came before, then start
 * the work and return. Arriving bytes gather in m_received until getData() takes them. The ending
 * is reported once per socket, with m_finished as the guard. A failure found while a start call is
 * still running is queued under the attempt's number, so a later close() or start silences it.
 */
#include "platform/QtTcpClient.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <utility>
#include <unistd.h>

namespace nimbrel
{

QtTcpClient::QtTcpClient(QObject *parent) : TcpClient(parent) {}

QtTcpClient::~QtTcpClient()
{
    // m_attempt need not be raised here: a queued failure has this object as its context and goes
    // with it.
    drop();
}

void QtTcpClient::addCaCertificates(const QList<QSslCertificate> &certs)
{
    m_extraCas += certs;
}

void QtTcpClient::close()
{
    drop();
    // Raised even when there was no socket, as a failure may still be queued: one queued under
    // attempt 4 finds 5 and is not emitted.
    ++m_attempt;
}

void QtTcpClient::drop()
{
    if (!m_socket)
        return;
    // Disconnect first: abort() and the destructor emit signals that must not reach us.
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    // Deleted later because this may run inside one of the socket's own signals, as when a handler
    // of failed() calls close().
    socket->deleteLater();
    m_connected = false;
    m_finished = false;
    m_sslErrors.clear();
    m_received.clear();
}

void QtTcpClient::failLater(const QString &reason)
{
    const quint64 attempt = m_attempt;
    QTimer::singleShot(0, this, [this, attempt, reason] {
        if (attempt == m_attempt)
            emit failed(reason);
    });
}

QString QtTcpClient::target() const
{
    return shownTarget(m_host, m_port);
}

void QtTcpClient::connectTo(const QString &host, qint32 port, bool secure)
{
    close();
    m_host = host;
    m_port = port;
    m_secure = secure;
    if (const QString unusable = unusableTarget(host, port); !unusable.isEmpty()) {
        failLater(unusable);
        return;
    }
    if (const QString unavailable = secure ? secureUnavailable(host, port) : QString();
        !unavailable.isEmpty()) {
        failLater(unavailable);
        return;
    }

    m_socket = secure ? makeSecureSocket() : new QTcpSocket(this);
    watchSocket();
    // Both calls only start the work, but QAbstractSocket reports some failures (no route,
    // an address family the system lacks) from inside them; those are passed on later.
    m_starting = true;
    if (secure)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(host, quint16(port));
    else
        m_socket->connectToHost(host, quint16(port));
    m_starting = false;
}

void QtTcpClient::encryptConnection(int fd, const QString &host, qint32 port)
{
    close();
    m_host = host;
    m_port = port;
    m_secure = true;
    // The descriptor is ours from the call on, so a return before a socket holds it closes it
    // here.
    if (const QString unavailable = secureUnavailable(host, port); !unavailable.isEmpty()) {
        ::close(fd);
        failLater(unavailable);
        return;
    }
    QSslSocket *socket = makeSecureSocket();
    m_socket = socket;
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        failLater(QStringLiteral("connection to %1 failed: %2")
                      .arg(target(), socket->errorString()));
        // drop() and not close(): raising m_attempt would silence the failure just queued. The
        // reason is built first, while the socket can still give its error text.
        drop();
        return;
    }
    // Watched only after the descriptor is taken, so a failure to take it is answered by the
    // branch above alone.
    watchSocket();
    // The socket was handed a descriptor, not a name, so the name to check the certificate against
    // is set before the handshake starts.
    socket->setPeerVerifyName(host);
    m_starting = true;
    socket->startClientEncryption();
    m_starting = false;
}

QString QtTcpClient::secureUnavailable(const QString &host, qint32 port)
{
    if (QSslSocket::supportsSsl())
        return QString();
    return QStringLiteral("cannot connect to %1 securely: TLS is not available on this system")
        .arg(shownTarget(host, port));
}

QSslSocket *QtTcpClient::makeSecureSocket()
{
    auto *socket = new QSslSocket(this);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Adding CAs turns off loading the system's on demand, so take them in explicitly.
    if (!m_extraCas.isEmpty())
        config.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_extraCas);
    socket->setSslConfiguration(config);
    connect(socket, &QSslSocket::encrypted, this, &QtTcpClient::socketEncrypted);
    // Kept only to word the failure: the errors are not ignored, so the handshake still fails and
    // socketError() reads them.
    connect(socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError> &errors) { m_sslErrors = errors; });
    return socket;
}

void QtTcpClient::watchSocket()
{
    connect(m_socket, &QTcpSocket::connected, this, &QtTcpClient::socketConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &QtTcpClient::socketReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &QtTcpClient::socketError);
    connect(m_socket, &QTcpSocket::disconnected, this, &QtTcpClient::socketDisconnected);
}

void QtTcpClient::sendData(const QByteArray &bytes)
{
    // Bytes given before connected(), for TLS before the handshake is done, are dropped and not
    // queued.
    if (!m_socket || !m_connected || bytes.isEmpty())
        return;
    m_socket->write(bytes);
}

QByteArray QtTcpClient::getData()
{
    // Leaves the buffer empty. Bytes still untaken at closed() stay here until the next close() or
    // start.
    return std::exchange(m_received, QByteArray());
}

void QtTcpClient::socketConnected()
{
    // A secure connection counts as made only once the handshake has verified the server.
    if (m_secure)
        return;
    m_connected = true;
    emit connected();
}

void QtTcpClient::socketEncrypted()
{
    m_connected = true;
    emit connected();
}

void QtTcpClient::socketReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    m_received += bytes;
    // The size is all that waits, not just this read: 100 bytes untaken and 50 new ones give 150.
    emit dataArrival(m_received.size());
}

void QtTcpClient::socketError(QAbstractSocket::SocketError error)
{
    if (!m_socket)
        return;
    switch (error) {
    // m_connected tells an ordinary end from a failed start. It is still false during a TLS
    // handshake, so a close then counts as a failure.
    case QAbstractSocket::RemoteHostClosedError:
        // The normal end of an HTTP/1.0 exchange once the connection was made.
        if (m_connected)
            finishClosed();
        else if (m_secure)
            finishFailed(QStringLiteral("TLS handshake with %1 failed: the server closed the "
                                        "connection")
                             .arg(target()));
        else
            finishFailed(QStringLiteral("%1 closed the connection at once").arg(target()));
        return;
    case QAbstractSocket::ConnectionRefusedError:
        finishFailed(QStringLiteral("connection to %1 refused").arg(target()));
        return;
    case QAbstractSocket::HostNotFoundError:
        finishFailed(QStringLiteral("host %1 not found").arg(m_host));
        return;
    case QAbstractSocket::NetworkError:
        finishFailed(QStringLiteral("cannot reach %1: %2").arg(target(), m_socket->errorString()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        finishFailed(QStringLiteral("connection to %1 timed out").arg(target()));
        return;
    // Two stored errors A and B read "A; B"; with none stored, the socket's own error text is
    // used.
    case QAbstractSocket::SslHandshakeFailedError: {
        QStringList why;
        for (const QSslError &e : std::as_const(m_sslErrors))
            why << e.errorString();
        if (why.isEmpty())
            why << m_socket->errorString();
        finishFailed(QStringLiteral("TLS handshake with %1 failed: %2")
                         .arg(target(), why.join(QStringLiteral("; "))));
        return;
    }
    default:
        finishFailed(
            QStringLiteral("connection to %1 failed: %2").arg(target(), m_socket->errorString()));
        return;
    }
}

void QtTcpClient::socketDisconnected()
{
    if (m_finished)
        return;
    if (m_connected)
        finishClosed();
    else
        finishFailed(QStringLiteral("connection to %1 ended before it was made").arg(target()));
}

void QtTcpClient::finishClosed()
{
    if (m_finished)
        return;
    // Set before the signal, since a handler may call connectTo(), which clears the flag for the
    // new socket; setting it afterwards would mute the new connection's ending.
    m_finished = true;
    emit closed();
}

void QtTcpClient::finishFailed(const QString &reason)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_starting)
        failLater(reason);
    else
        emit failed(reason);
}

} // namespace nimbrel
