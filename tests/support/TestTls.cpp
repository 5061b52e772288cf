/*
 * Makes a short-lived certificate with the openssl command and uses it to serve a set HTTP reply
 * over TLS. The server takes each connection as a child socket, starts the handshake and collects
 * the decrypted bytes until a whole request is in, then replies once and closes. Each connection
 * has a fixed slot in the request list and a flag saying whether it is settled, by an answer or by
 * a failed handshake. Socket signals drive all this, so a test must keep the event loop running.
 */
#include "tests/support/TestTls.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace nimbrel::test
{

namespace
{

TestCertificate makeLocalhostCertificate()
{
    TestCertificate made;
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        made.error = QStringLiteral("the openssl command is not installed");
        return made;
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        made.error = QStringLiteral("no temporary directory: %1").arg(dir.errorString());
        return made;
    }
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With -nodes the key has no passphrase, so it can be loaded below without one. The
    // alternative names let a client that checks the host connect by name or by 127.0.0.1.
    process.start(openssl,
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   keyPath, QStringLiteral("-out"), certPath, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                   QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        made.error = QStringLiteral("openssl req failed: %1")
                         .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
        return made;
    }
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        made.error = QStringLiteral("cannot read what openssl wrote");
        return made;
    }
    // Both files must be in memory before the return, when dir deletes them.
    made.certificatePem = certFile.readAll();
    made.keyPem = keyFile.readAll();
    made.certificate = QSslCertificate(made.certificatePem, QSsl::Pem);
    made.key = QSslKey(made.keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (!made.isValid())
        made.error = QStringLiteral("Qt cannot load the certificate openssl made");
    return made;
}

} // namespace

// A failed attempt is kept too: later calls get the same error and openssl is not run again.
const TestCertificate &TestCertificate::localhost()
{
    static const TestCertificate certificate = makeLocalhostCertificate();
    return certificate;
}

bool isCompleteHttpRequest(const QByteArray &bytes)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    qsizetype length = 0;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes. A
    // missing or unreadable length counts as 0, and the last of repeated headers wins.
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // With the empty line found at offset 80 and a Content-Length of 12, the body starts at 84 and
    // the request is whole from 96 bytes on.
    return bytes.size() - (headEnd + 4) >= length;
}

TlsTestServer::TlsTestServer(QObject *parent)
    : QTcpServer(parent), m_reply("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 2\r\n\r\nOK")
{
}

TlsTestServer::~TlsTestServer()
{
    close();
    // A socket emits disconnected() from its destructor; let none reach a half-destroyed
    // server.
    const QList<QSslSocket *> sockets = findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly);
    // Left to the QObject base, the sockets would be deleted only after m_done is gone.
    for (QSslSocket *socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool TlsTestServer::start()
{
    // The first use in a process blocks here while openssl runs.
    if (!TestCertificate::localhost().isValid())
        return false;
    return listen(QHostAddress::LocalHost, 0);
}

QByteArray TlsTestServer::received() const
{
    QByteArray all;
    for (const QByteArray &r : m_requests)
        all += r;
    return all;
}

void TlsTestServer::incomingConnection(qintptr socketDescriptor)
{
    const TestCertificate &cert = TestCertificate::localhost();
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    // Taken before the append, so it is this connection's own place. Entries are never removed, so
    // it stays valid whichever connections end first.
    const int index = int(m_requests.size());
    m_requests.append(QByteArray());
    m_done.insert(socket, false);
    QSslConfiguration config = socket->sslConfiguration();
    config.setLocalCertificate(cert.certificate);
    config.setPrivateKey(cert.key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(config);
    connect(socket, &QSslSocket::readyRead, this,
            [this, socket, index] { readFrom(socket, index); });
    // Only an error before encryption, on a connection not yet settled, counts as a failed
    // handshake, and at most once; a client closing later does not.
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (!socket->isEncrypted() && !m_done.value(socket)) {
            m_done[socket] = true;
            ++m_handshakeFailures;
        }
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        // The socket is still emitting, so its deletion is left to the event loop.
        m_done.remove(socket);
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void TlsTestServer::readFrom(QSslSocket *socket, int index)
{
    m_requests[index] += socket->readAll();
    if (m_done.value(socket) || !isCompleteHttpRequest(m_requests.at(index)))
        return;
    // Set before replying, so that bytes arriving later are stored but bring no second reply.
    // disconnectFromHost() closes only once the pending reply is written.
    m_done[socket] = true;
    socket->write(m_reply);
    socket->disconnectFromHost();
    ++m_answered;
    emit answered();
}

} // namespace nimbrel::test
