#include "platform/HttpResponder.h"

#include <QScopedValueRollback>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <unistd.h>

namespace nimbrel
{

// Hands each accepted descriptor to the responder before Qt makes a socket of it, so that
// one over the bound costs a close and nothing else.
class HttpListener : public QTcpServer
{
public:
    explicit HttpListener(HttpResponder *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_owner->accept(descriptor); }

private:
    HttpResponder *m_owner;
};

// One client. A single timer bounds it: armed at connect for the first head, re-armed by
// every reply for the next; when it fires the connection goes. Apart from the turn of the
// loop after each reply, for a head that came with the last one, nothing else wakes it.
class HttpConnection : public QObject
{
public:
    HttpConnection(HttpResponder *owner, qintptr descriptor)
        : QObject(owner), m_owner(owner), m_limits(owner->m_limits)
    {
        m_socket.setReadBufferSize(m_limits.headBytes);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &HttpConnection::end);
        m_next.setSingleShot(true);
        m_next.setInterval(0);
        connect(&m_next, &QTimer::timeout, this, &HttpConnection::serve);
        connect(&m_socket, &QTcpSocket::readyRead, this, &HttpConnection::serve);
        connect(&m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::serve);
        connect(&m_socket, &QTcpSocket::disconnected, this, &HttpConnection::end);
        if (!m_socket.setSocketDescriptor(descriptor)) {
            ::close(int(descriptor));
            QTimer::singleShot(0, this, &HttpConnection::end);
            return;
        }
        m_deadline.start(m_limits.headMs);
    }
    // A connected socket says disconnected() from its destructor, after this one's members
    // are gone: it must not reach end() then.
    ~HttpConnection() override { m_socket.disconnect(this); }

private:
    // Answers one complete head at a time, and only once the last reply has gone out, so
    // that a client that sends and never reads gets no more than one reply queued. One head
    // per turn of the loop: a client's pipelined requests wait their turn behind the rest of
    // the loop's work, the gateway's posts among it.
    void serve()
    {
        // The write of a reply says bytesWritten at once, and so comes back here.
        if (m_serving || m_closing || m_socket.bytesToWrite() != 0)
            return;
        const QScopedValueRollback serving(m_serving, true);
        const qsizetype room = m_limits.headBytes - m_head.size();
        if (room > 0)
            m_head += m_socket.read(room);
        // Blank lines before a request are allowed, and skipped.
        while (m_head.startsWith("\r\n"))
            m_head.remove(0, 2);
        while (m_head.startsWith('\n'))
            m_head.remove(0, 1);
        qsizetype end = m_head.indexOf("\r\n\r\n");
        qsizetype endLength = 4;
        const qsizetype bare = m_head.indexOf("\n\n");
        if (bare >= 0 && (end < 0 || bare < end)) {
            end = bare;
            endLength = 2;
        }
        if (end < 0) {
            if (m_head.size() >= m_limits.headBytes) {
                const QByteArray body = "Request header fields too large\n";
                send("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
                     "text/plain; charset=utf-8\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                     false);
            }
            return;
        }
        bool keepAlive = true;
        const QByteArray reply = m_owner->reply(m_head.left(end), &keepAlive);
        m_head.remove(0, end + endLength);
        send(reply, keepAlive);
        // The next head may be here already, and Qt says readyRead only for new bytes.
        if (!m_closing)
            m_next.start();
    }

    void send(const QByteArray &reply, bool keepAlive)
    {
        // Before the write: what the client sent after a last reply is never answered.
        m_closing = !keepAlive;
        m_socket.write(reply);
        // Into the kernel now: Qt drops what it still holds when the client's end of sending
        // comes in (a client that half-closes after its request), and the kernel does not.
        m_socket.flush();
        m_deadline.start(m_limits.idleMs);
        if (!keepAlive) {
            // Closes once the reply is out; the deadline ends a client that never takes it.
            m_socket.disconnectFromHost();
        }
    }

    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_deadline.stop();
        m_next.stop();
        m_socket.abort();
        m_owner->closed();
        deleteLater();
    }

    HttpResponder *m_owner;
    const HttpResponder::Limits m_limits;
    QTcpSocket m_socket;
    QTimer m_deadline;
    QTimer m_next;
    QByteArray m_head;
    bool m_serving = false;
    bool m_closing = false;
    bool m_ended = false;
};

namespace
{

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 505:
        return "HTTP Version Not Supported";
    }
    return "Error";
}

bool hasToken(const QByteArray &value, const QByteArray &token)
{
    for (const QByteArray &part : value.split(','))
        if (part.trimmed().toLower() == token)
            return true;
    return false;
}

} // namespace

HttpResponder::HttpResponder(Limits limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_listener(new HttpListener(this))
{
}

HttpResponder::~HttpResponder() = default;

void HttpResponder::addPage(const QByteArray &path, Page page)
{
    m_pages.insert(path, std::move(page));
}

bool HttpResponder::listen(const QHostAddress &address, quint16 port, QString *reason)
{
    if (m_listener->listen(address, port))
        return true;
    if (reason)
        *reason = m_listener->errorString();
    return false;
}

quint16 HttpResponder::serverPort() const
{
    return m_listener->serverPort();
}

void HttpResponder::accept(qintptr descriptor)
{
    if (m_open >= m_limits.connections) {
        ::close(int(descriptor));
        return;
    }
    ++m_open;
    new HttpConnection(this, descriptor);
}

QByteArray HttpResponder::reply(const QByteArray &head, bool *keepAlive) const
{
    const QByteArrayList lines = head.split('\n');
    QByteArray requestLine = lines.first();
    if (requestLine.endsWith('\r'))
        requestLine.chop(1);
    const QByteArrayList request = requestLine.split(' ');
    QByteArray version = "HTTP/1.1";
    int status = 200;
    const Page *page = nullptr;
    bool isHead = false;
    *keepAlive = false;

    const auto isToken = [](const QByteArray &method) {
        return !method.isEmpty() && std::all_of(method.cbegin(), method.cend(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    if (request.size() != 3 || !isToken(request.at(0)) || !request.at(2).startsWith("HTTP/")) {
        status = 400;
    } else if (request.at(2) != "HTTP/1.0" && request.at(2) != "HTTP/1.1") {
        status = 505;
    } else {
        version = request.at(2);
        bool hasBody = false;
        bool close = false;
        bool keep = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines.at(i);
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "connection") {
                close = close || hasToken(value, "close");
                keep = keep || hasToken(value, "keep-alive");
            } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
                hasBody = true;
            }
        }
        // A body is never read, so the connection cannot go on after one.
        *keepAlive = !hasBody && !close && (version == "HTTP/1.1" || keep);

        const QByteArray &method = request.at(0);
        QByteArray path = request.at(1);
        path.truncate(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
        isHead = method == "HEAD";
        if (method != "GET" && !isHead) {
            status = 405;
        } else if (!path.startsWith('/')) {
            status = 400;
        } else {
            const auto found = m_pages.constFind(path);
            if (found == m_pages.cend())
                status = 404;
            else
                page = &found.value();
        }
    }

    QByteArray body;
    QByteArray type = "text/plain; charset=utf-8";
    if (page) {
        body = page->body();
        type = page->contentType;
    } else {
        body = reasonPhrase(status) + '\n';
    }
    QByteArray out = version + ' ' + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                     "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + QByteArray::number(body.size());
    if (status == 405)
        out += "\r\nAllow: GET, HEAD";
    out += *keepAlive ? (version == "HTTP/1.0" ? "\r\nConnection: keep-alive" : "")
                      : "\r\nConnection: close";
    out += "\r\n\r\n";
    if (!isHead)
        out += body;
    return out;
}

} // namespace nimbrel
