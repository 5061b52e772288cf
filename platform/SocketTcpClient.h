#pragma once

#include "platform/ReadinessWatch.h"
#include "platform/TcpClient.h"

#include <QBasicTimer>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>

#include <optional>
#include <sys/socket.h>
#include <vector>

class QHostInfo;

namespace nimbrel
{

class QtTcpClient;

// TcpClient over a non-blocking socket of its own, watched by two readiness watches that
// are kept from one connection to the next: a post costs the job's system calls and little
// else. A secure connection, once open, goes to a QtTcpClient, which keeps Qt's TLS and its
// verification. Failure reasons read as QtTcpClient's do.
class SocketTcpClient : public TcpClient
{
    Q_OBJECT
public:
    explicit SocketTcpClient(QObject *parent = nullptr);
    ~SocketTcpClient() override;

    void close() override;
    void connectTo(const QString &host, qint32 port, bool secure) override;
    void sendData(const QByteArray &bytes) override;
    QByteArray getData() override;

    // Trusts these certificates as CAs for later secure connections, besides the system's.
    void addCaCertificates(const QList<QSslCertificate> &certs);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // Tests hand it a name's addresses and a shorter wait through it.
    friend struct SocketTcpClientInternals;

    QtTcpClient &tls();
    void releaseSocket();
    // The secure connection's handshake has ended, either way: no other address is tried.
    void handshakeSettled();
    void hostFound(const QHostInfo &info);
    void connectNext();
    void writable();
    // The connection is open: connected() goes out, or the handshake starts.
    void opened();
    void readable();
    bool flush();
    void fail(const QString &reason);
    void failLater(const QString &reason);
    QString connectFailure(int error) const;
    QString target() const;

    QtTcpClient *m_tls = nullptr;
    QList<QSslCertificate> m_extraCas;
    bool m_secure = false;

    int m_fd = -1;
    ReadinessWatch m_readWatch;
    ReadinessWatch m_writeWatch;
    QBasicTimer m_connectTimer;
    int m_nextAddressAfterMs;
    int m_lookupId = -1;
    // Counts connectTo() and close() calls, so that nothing meant for an attempt that has
    // since been dropped is delivered.
    quint64 m_attempt = 0;
    QString m_host;
    qint32 m_port = 0;
    // The last target judged by unusableTarget() and, when usable, read as an address.
    bool m_targetJudged = false;
    QString m_judgedHost;
    qint32 m_judgedPort = 0;
    QString m_unusable;
    // An address as connect() takes it.
    struct Peer {
        sockaddr_storage address{};
        socklen_t length = 0;
        int family = 0;
    };
    static Peer peerOf(const QHostAddress &address, qint32 port);
    std::optional<Peer> m_numericPeer;
    std::vector<Peer> m_peers; // still to try, in turn

    int m_lastError = 0;
    bool m_connected = false;
    QByteArray m_outgoing;
    qsizetype m_outgoingSent = 0;
    QByteArray m_received;
};

} // namespace nimbrel
