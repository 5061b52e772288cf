#pragma once

#include "uplink/ParseUrl.h"
#include "uplink/PostOutcome.h"
#include "uplink/ReplyReader.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace nimbrel
{

class DiagnosticSink;
class TcpClient;

// Posts form fields to the backend, one exchange at a time, and logs the exchange. Each
// exchange ends in accepted() or failed(), or in nothing when a newer post cuts it off.
class Uplink : public QObject
{
    Q_OBJECT
public:
    Uplink(TcpClient &socket, DiagnosticSink &log, QObject *parent = nullptr);

    // A request built before, logged (masked) and posted to address.
    void send(const QByteArray &request, const QString &loggedCopy, const BackendAddress &address,
              bool test);
    // Ends the exchange under way: as unanswered when no status line came in time, quietly
    // when the verdict is in and only the connection lingers.
    void giveUp(int waitedMs);
    // Gives up the exchange under way without a word.
    void abandon();

    // The request of the last post, as sent.
    const QByteArray &lastRequest() const { return m_lastRequest; }
    // The request that waits for its connection; empty once sent.
    const QByteArray &pendingRequest() const { return m_pendingRequest; }
    // An exchange has begun and not ended.
    bool inFlight() const { return m_inFlight; }
    // The connection of the exchange in flight is up: its request may have gone out.
    bool connected() const { return m_inFlight && m_connected; }

signals:
    // The request went onto the connection.
    void postSent(bool test);
    void accepted(int statusCode, const QString &reasonPhrase, bool test);
    void failed(const nimbrel::PostFailure &failure);
    // The exchange is over (the connection closed, broke or was given up), after
    // accepted() or failed() and the log line that goes with it.
    void ended();

private:
    void connectTo(const BackendAddress &address);
    void onConnect();
    void onDataArrival();
    void onClose();
    void onFailed(const QString &reason);
    // Reads the reply's first line as it comes in, across pieces, to tell a refusal.
    void watchStatusLine();
    // What the log shows of the reply: its start, bounded and masked; once per exchange.
    void logReply();
    void judgeStatusLine();
    QString target() const;
    void fail(PostFailure failure, const QString &detail);
    // A reply that is no HTTP: not understood, and not sent again.
    void failNotHttp();
    // The connection is over: the next post may go out.
    void finish();

    TcpClient &m_socket;
    DiagnosticSink &m_log;

    QByteArray m_lastRequest;
    QByteArray m_pendingRequest;
    BackendAddress m_address;
    bool m_test = false;

    // The exchange under way; reset by every post.
    bool m_inFlight = false;
    bool m_connected = false;
    bool m_statusJudged = false;
    bool m_accepted = false;
    ReplyReader m_reply;
    bool m_replyLogged = false;
};

} // namespace nimbrel
