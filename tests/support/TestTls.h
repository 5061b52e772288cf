#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

class QSslSocket;

namespace nimbrel::test
{

// A self-signed certificate for CN=localhost with the alternative names DNS:localhost and
// IP:127.0.0.1, valid for two days, made at test time with the openssl command. It is its
// own CA: trust `certificate` to accept a server that presents it.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    QByteArray certificatePem;
    QByteArray keyPem;
    // Why the certificate could not be made; empty when it was.
    QString error;

    bool isValid() const { return !certificate.isNull() && !key.isNull(); }

    // Made once per process, on first use.
    static const TestCertificate &localhost();
};

// A TLS server on 127.0.0.1 (port 0, so tests can run side by side) presenting
// TestCertificate::localhost(). For each connection it reads one HTTP request (the head up
// to the empty line, then Content-Length bytes of body), answers with reply() and closes,
// as an HTTP/1.0 server does. Everything each connection sent is kept.
class TlsTestServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TlsTestServer(QObject *parent = nullptr);
    ~TlsTestServer() override;

    // Starts listening on 127.0.0.1 at a free port; false when the certificate could not be
    // made or the port could not be taken (see errorString()).
    bool start();
    quint16 port() const { return serverPort(); }
    QString certificateError() const { return TestCertificate::localhost().error; }

    void setReply(const QByteArray &reply) { m_reply = reply; }
    QByteArray reply() const { return m_reply; }

    // The bytes each connection sent, in the order the connections came.
    QList<QByteArray> requests() const { return m_requests; }
    // All bytes received, over every connection.
    QByteArray received() const;
    int connectionCount() const { return int(m_requests.size()); }
    // Encrypted connections whose request has been answered.
    int answeredCount() const { return m_answered; }
    // Connections whose handshake failed (for instance, the client refused the certificate).
    int handshakeFailures() const { return m_handshakeFailures; }

signals:
    void answered();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void readFrom(QSslSocket *socket, int index);

    QByteArray m_reply;
    QList<QByteArray> m_requests;
    QHash<QSslSocket *, bool> m_done;
    int m_answered = 0;
    int m_handshakeFailures = 0;
};

// True when bytes hold a whole HTTP request: a head ended by an empty line and as many
// body bytes as its Content-Length gives (none without one).
bool isCompleteHttpRequest(const QByteArray &bytes);

} // namespace nimbrel::test
