#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace nimbrel
{

struct GatewayState;
class GatewayView;
class TcpClient;

// Posts the form fields to the backend and logs the exchange.
class Uplink : public QObject
{
    Q_OBJECT
public:
    Uplink(GatewayState &state, TcpClient &socket, GatewayView &view, const QString &serviceHost,
           QObject *parent = nullptr);

    void createHTTPpost(int members);
    // The Test command: parse the address again, show the Debug window, post test=test.
    void test();

private:
    void onConnect();
    void onDataArrival();
    void onClose();
    void onFailed(const QString &reason);
    // Reads the reply's first line as it comes in, across pieces, to tell a refusal.
    void watchStatusLine(const QByteArray &data);
    void judgeStatusLine();
    QString target() const;
    void reportNotSent(const QString &status, const QString &detail);

    GatewayState &m_state;
    TcpClient &m_socket;
    GatewayView &m_view;
    QString m_serviceHost;

    // The exchange under way; reset by every post.
    bool m_connected = false;
    bool m_statusJudged = false;
    bool m_accepted = false;
    QByteArray m_statusLine;
    // Where the exchange under way was sent; put into words only when it is logged.
    QString m_exchangeHost;
    qint32 m_exchangePort = 0;
    bool m_exchangeSecure = false;
};

} // namespace nimbrel
