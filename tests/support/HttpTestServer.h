#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>

namespace nimbrel::test
{

// A plain HTTP/1.0 server on 127.0.0.1 (port 0, so tests can run side by side). For each
// connection it reads one request (the head up to the empty line, then Content-Length
// bytes of body), answers with reply() and closes. Everything each connection sent is kept.
class HttpTestServer : public QTcpServer
{
public:
    explicit HttpTestServer(QObject *parent = nullptr);

    bool start();
    quint16 port() const { return serverPort(); }
    void setReply(const QByteArray &reply) { m_reply = reply; }

    // The bytes each connection sent, in the order the connections came.
    QList<QByteArray> requests() const { return m_requests; }
    int answeredCount() const { return m_answered; }

private:
    void accept();

    QByteArray m_reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOK";
    QList<QByteArray> m_requests;
    int m_answered = 0;
};

} // namespace nimbrel::test
