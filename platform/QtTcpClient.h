#pragma once

#include "platform/TcpClient.h"

#include <QAbstractSocket>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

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

private:
    void drop();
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
