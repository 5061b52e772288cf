#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

namespace nimbrel
{

class HttpConnection;
class HttpListener;

// A small HTTP/1.0 and 1.1 server of read-only pages, held to the bounds a daemon's port
// needs. It knows nothing of what the pages say: each is a function that makes the body.
//
// Not Qt HTTP Server: its 6.4 release has no bound on connections, on the request head or
// on the time a client takes, and it brings Qt WebSockets into the process.
class HttpResponder : public QObject
{
    Q_OBJECT
public:
    struct Limits {
        int connections = 16;       // more are closed as they are accepted
        qsizetype headBytes = 8192; // a longer request head: 431, then closed
        int headMs = 10000;         // from connecting to the whole first head
        int idleMs = 10000;         // from a reply to the whole next head
    };
    struct Page {
        QByteArray contentType;
        std::function<QByteArray()> body;
    };

    explicit HttpResponder(Limits limits, QObject *parent = nullptr);
    explicit HttpResponder(QObject *parent = nullptr) : HttpResponder(Limits{}, parent) {}
    ~HttpResponder() override;

    // path is matched without its query. GET and HEAD are answered; other methods get 405.
    void addPage(const QByteArray &path, Page page);
    bool listen(const QHostAddress &address, quint16 port, QString *reason);
    quint16 serverPort() const;
    int openConnections() const { return m_open; }

    // The whole reply to one request head (without its blank line); keepAlive is cleared
    // when the connection is to end after it.
    QByteArray reply(const QByteArray &head, bool *keepAlive) const;

private:
    friend class HttpConnection;
    friend class HttpListener;
    void accept(qintptr descriptor);
    void closed() { --m_open; }

    Limits m_limits;
    QHash<QByteArray, Page> m_pages;
    HttpListener *m_listener;
    int m_open = 0;
};

} // namespace nimbrel
