#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace nimbrel
{

// One client connection at a time. Calls return at once; outcomes arrive as signals on
// the event thread, never from inside the call that caused them, with one exception: a
// connection that is open as soon as it is asked for (as on loopback) may raise connected()
// from inside connectTo(), so that the request goes without a round of the event loop.
class TcpClient : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~TcpClient() override = default;

    // Ends any connection or attempt, in any state, silently: no closed() or failed()
    // follows for it. Harmless on a closed client.
    virtual void close() = 0;
    // Starts connecting; secure means TLS with certificate and host-name verification.
    // A host or port that cannot be connected to raises failed() later.
    virtual void connectTo(const QString &host, qint32 port, bool secure) = 0;
    // Queues the bytes for sending on the open connection.
    virtual void sendData(const QByteArray &bytes) = 0;
    // All bytes received and not yet taken.
    virtual QByteArray getData() = 0;

signals:
    void connected();
    // Data has arrived; bytes is how many wait for getData() now.
    void dataArrival(qint64 bytes);
    // The server closed the connection: the normal end of an HTTP/1.0 exchange.
    void closed();
    // The connection could not be made or broke (refused, host not found, unreachable,
    // TLS failure, reset), with a readable reason.
    void failed(const QString &reason);
};

// Why host and port cannot be connected to before any attempt (no host, a port outside
// 1 to 65535), in the words of a failed(); empty when they may be tried.
QString unusableTarget(const QString &host, qint32 port);
// host:port as failure reasons show it; an IPv6 address in brackets, so that its own colons
// do not read as the port's.
QString shownTarget(const QString &host, qint32 port);

} // namespace nimbrel
