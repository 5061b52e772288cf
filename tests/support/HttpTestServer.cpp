/*
 * Listens on a free local port and gives each connection one canned reply. Chunks are gathered per
 * connection until isCompleteHttpRequest holds; then the reply goes out and the socket closes.
 */
#include "tests/support/HttpTestServer.h"

#include "tests/support/TestTls.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace nimbrel::test
{

HttpTestServer::HttpTestServer(QObject *parent) : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &HttpTestServer::accept);
}

bool HttpTestServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

void HttpTestServer::accept()
{
    while (QTcpSocket *socket = nextPendingConnection()) {
        // The slot is remembered by index, since a reference could dangle when a later connection
        // makes the list grow.
        const auto index = m_requests.size();
        m_requests.append(QByteArray());
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, index] {
            QByteArray &request = m_requests[index];
            const bool wasComplete = isCompleteHttpRequest(request);
            request += socket->readAll();
            // Later bytes are still kept, but wasComplete stops a second reply.
            if (wasComplete || !isCompleteHttpRequest(request))
                return;
            socket->write(m_reply);
            socket->disconnectFromHost();
            ++m_answered;
        });
    }
}

} // namespace nimbrel::test
