#pragma once

#include "platform/TcpClient.h"

#include <QAbstractSocket>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

class QSslSocket;
class QTcpSocket;

namespace nimbrel
{

// TcpClient over QTcpSocket, or QSslSocket for secure connections: the system's CA
// certificates plus any added ones, peer verification on, host name checked. Every
// connectTo() uses a fresh socket, so nothing of an earlier connection can leak into it.
class QtTcpClient : public TcpClient
{
    Q_OBJECT
public:
    explicit QtTcpClient(QObject *parent = nullptr);
    ~QtTcpClient() override;

    void close() override;
    void connectTo(const QString &host, qint32 port, bool secure) override;
    void sendData(const QByteArray &bytes) override;
    QByteArray getData() override;

    // Trusts these certificates as CAs for later secure connections, besides the system's.
    void addCaCertificates(const QList<QSslCertificate> &certs);

    // Takes a connection already open to host:port (a socket descriptor, which it owns from
    // now on) and makes it secure, verified against host, as connectTo() with secure does:
    // connected() once the handshake has verified the server.
    void encryptConnection(int fd, const QString &host, qint32 port);
    // Why a secure connection to host:port cannot be made here; empty when it can.
    static QString secureUnavailable(const QString &host, qint32 port);

private:
    void drop();
    void watchSocket();
    QSslSocket *makeSecureSocket();
    void failLater(const QString &reason);
    void socketConnected();
    void socketEncrypted();
    void socketReadyRead();
    void socketError(QAbstractSocket::SocketError error);
    void socketDisconnected();
    void finishClosed();
    void finishFailed(const QString &reason);
    QString target() const;

    QTcpSocket *m_socket = nullptr;
    // Counts connectTo() and close() calls, so an answer queued for an attempt that has
    // since been dropped is not delivered.
    quint64 m_attempt = 0;
    QString m_host;
    qint32 m_port = 0;
    bool m_secure = false;
    bool m_connected = false;
    bool m_finished = false;
    // Inside the socket's connect call, where no signal of ours may be emitted.
    bool m_starting = false;
    QList<QSslError> m_sslErrors;
    QList<QSslCertificate> m_extraCas;
    QByteArray m_received;
};

} // namespace nimbrel
