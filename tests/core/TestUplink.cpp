#include "tests/support/EventJournal.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/GatewayRecorder.h"
#include "uplink/FormPost.h"
#include "uplink/ParseUrl.h"
#include "uplink/Uplink.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

const QString kService = QStringLiteral("service.test");

struct Rig {
    explicit Rig(const QString &location = QStringLiteral("http://backend.test/in"),
                 bool debugVisible = true)
        : view(&journal, debugVisible)
    {
        settings.setSetting(Setting::BackendLocation, location);
        address = parseURL(settings);
        names[0] = QStringLiteral("a");
        values[0] = QStringLiteral("1");
        view.attachUplink(g.gateway, g.uplink);
        journal.clear();
    }

    // The request that a post of entries 0 to members sends.
    QByteArray expected(int members) const
    {
        return buildHTTPpost(names, values, members, address.path, kService).request;
    }
    // A post of entries 0 to members, as a packet's is made.
    void post(int members)
    {
        const HttpPost post = buildHTTPpost(names, values, members, address.path, kService);
        uplink.send(post.request, post.loggedCopy, address, false);
    }

    EventJournal journal;
    FakeGateway g{&journal, QString(), kService};
    SettingsTable &settings = g.settings;
    GatewayInternals::View &state = g.state;
    // The form's fields and address that the test posts.
    std::array<QString, kFormFieldCount> names;
    std::array<QString, kFormFieldCount> values;
    BackendAddress address;
    FakeTcpClient &socket = g.socket;
    GatewayRecorder view;
    Uplink &uplink = g.uplink;
};

} // namespace

class TestUplink : public QObject
{
    Q_OBJECT
private slots:
    void postConnectsThenSendsOnConnect();
    void twoPostsBeforeTheConnection();
    void replyInPiecesAndClose();
    void closeWhileDebugHidden();
    void httpsGoesOverTls();
    void outcome_data();
    void outcome();
    void notSent_data();
    void notSent();
    void nextPostClearsAnEarlierVerdict();
    void hostWithAPercentSign();
    void wholeReplyEndsTheExchange();
    void replyReadToItsBound();
    void reasonEchoingThePassword_data();
    void reasonEchoingThePassword();
    void passwordAcrossTheLoggedBound_data();
    void passwordAcrossTheLoggedBound();
    void testCommand();
    void testCommandWithDebugShown();
};

void TestUplink::postConnectsThenSendsOnConnect()
{
    Rig rig;
    const QByteArray request = rig.expected(0);
    rig.post(0);
    QCOMPARE(rig.journal.entries(),
             (QStringList{QStringLiteral("debug ") + QString::fromLatin1(request), "socket close",
                          "socket connect backend.test:80"}));
    QCOMPARE(rig.uplink.pendingRequest(), request);
    QVERIFY(rig.socket.sent.isEmpty());

    rig.socket.serverAccepts();
    QCOMPARE(rig.socket.sent, QList<QByteArray>{request});
    QVERIFY(rig.uplink.pendingRequest().isEmpty());
    QVERIFY(rig.view.statuses.isEmpty());
}

void TestUplink::twoPostsBeforeTheConnection()
{
    Rig rig;
    rig.post(0);
    rig.values[0] = QStringLiteral("2");
    const QByteArray second = rig.expected(0);
    rig.post(0);
    QCOMPARE(rig.socket.closeCount, 2);
    QCOMPARE(rig.socket.connects.size(), 2);
    rig.socket.serverAccepts();
    QCOMPARE(rig.socket.sent, QList<QByteArray>{second});
}

void TestUplink::replyInPiecesAndClose()
{
    Rig rig;
    rig.post(0);
    rig.socket.serverAccepts();
    rig.socket.serverSends("HTTP/1.0 2");
    rig.socket.serverSends("00 OK\r\n\r\n");
    rig.socket.serverSends("saved");
    rig.socket.serverCloses();
    const QString copy = QString::fromLatin1(rig.expected(0));
    QCOMPARE(rig.view.log(),
             QStringLiteral("Disconnected from Server \r\nHTTP/1.0 200 OK\r\n\r\nsaved\r\n") +
                 copy + QStringLiteral("\r\n"));
    QVERIFY(rig.view.statuses.isEmpty());
}

void TestUplink::closeWhileDebugHidden()
{
    Rig rig(QStringLiteral("http://backend.test/in"), false);
    rig.post(0);
    rig.socket.serverAccepts();
    rig.socket.serverSends("HTTP/1.0 200 OK\r\n\r\n");
    const int closes = rig.socket.closeCount;
    rig.socket.serverCloses();
    QVERIFY(rig.view.log().isEmpty());
    QCOMPARE(rig.socket.closeCount, closes);
    QCOMPARE(rig.socket.connects.size(), 1);
}

void TestUplink::httpsGoesOverTls()
{
    Rig rig(QStringLiteral("HTTPS://backend.test/in"));
    rig.post(0);
    QCOMPARE(rig.socket.connects.size(), 1);
    QCOMPARE(rig.socket.connects[0].host, QStringLiteral("backend.test"));
    QCOMPARE(rig.socket.connects[0].port, 443);
    QVERIFY(rig.socket.connects[0].secure);

    Rig plain(QStringLiteral("ftp://backend.test:2121/in"));
    plain.post(0);
    QCOMPARE(plain.socket.connects[0].port, 2121);
    QVERIFY(!plain.socket.connects[0].secure);
}

// Each row plays the server: "accept", "send:<bytes>", "close", "fail:<reason>".
void TestUplink::outcome_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("lastMessage");

    QTest::newRow("accepted") << QStringList{"accept", "send:HTTP/1.0 200 OK\r\n\r\nok", "close"}
                              << QString() << "Disconnected from Server ";
    QTest::newRow("201 in pieces")
        << QStringList{"accept", "send:HTTP/1.1 20", "send:1 Created\r\n", "close"} << QString()
        << "Disconnected from Server ";
    QTest::newRow("refused") << QStringList{"fail:Connection refused"}
                             << "Backend not reached: Connection refused"
                             << "Post to backend.test:80 failed: Connection refused";
    QTest::newRow("401 split in the code")
        << QStringList{"accept", "send:HTTP/1.0 40", "send:1 Unauthorized\r\nWWW", "close"}
        << "Post not accepted: 401 Unauthorized"
        << "Disconnected from Server ";
    QTest::newRow("500 without reason")
        << QStringList{"accept", "send:HTTP/1.0 500\r\n"} << "Post not accepted: 500"
        << "Post not accepted, backend.test:80 answered: HTTP/1.0 500";
    QTest::newRow("301 is not accepted")
        << QStringList{"accept", "send:HTTP/1.0 301 Moved Permanently\r\nLocation: /elsewhere\r\n"}
        << "Post not accepted: 301 Moved Permanently"
        << "Post not accepted, backend.test:80 answered: HTTP/1.0 301 Moved Permanently";
    // A reset reads as a close: the status line may have been cut anywhere.
    QTest::newRow("status line without line end, then close")
        << QStringList{"accept", "send:HTTP/1.0 403 Forbidden", "close"}
        << "Backend connection broken: the connection ended inside the status line"
        << "Connection to backend.test:80 broke before a reply: the connection ended inside the "
           "status line";
    QTest::newRow("not HTTP") << QStringList{"accept", "send:<html>hello</html>\n", "close"}
                              << "Post not accepted: reply not understood"
                              << "Disconnected from Server ";
    QTest::newRow("interim reply, then 200")
        << QStringList{"accept", "send:HTTP/1.1 100 Continue\r\n", "send:\r\nHTTP/1.1 200 OK\r\n",
                       "close"}
        << QString() << "Disconnected from Server ";
    QTest::newRow("not HTTP, without line end, then close")
        << QStringList{"accept", "send:<html>saved</html>", "close"}
        << "Post not accepted: reply not understood"
        << "Post not accepted: the reply of backend.test:80 does not begin with an HTTP status "
           "line";
    QTest::newRow("closed without reply")
        << QStringList{"accept", "close"} << "Post not accepted: no reply"
        << "Post not accepted: backend.test:80 closed the connection without a reply";
    QTest::newRow("reset before reply")
        << QStringList{"accept", "fail:Connection reset by peer"}
        << "Backend connection broken: Connection reset by peer"
        << "Connection to backend.test:80 broke before a reply: Connection reset by peer";
    QTest::newRow("reset after an accepted reply")
        << QStringList{"accept", "send:HTTP/1.0 200 OK\r\n", "fail:Connection reset by peer"}
        << QString()
        << "Connection to backend.test:80 ended after the reply: Connection reset by peer";
    QTest::newRow("a later 401 in the body is not looked at")
        << QStringList{"accept", "send:HTTP/1.0 200 OK\r\n", "send:HTTP/1.0 401 No\r\n", "close"}
        << QString() << "Disconnected from Server ";
}

void TestUplink::outcome()
{
    QFETCH(QStringList, script);
    QFETCH(QString, status);
    QFETCH(QString, lastMessage);

    Rig rig;
    rig.post(0);
    QStringList pieces;
    for (const QString &step : script) {
        if (step == u"accept") {
            rig.socket.serverAccepts();
        } else if (step == u"close") {
            rig.socket.serverCloses();
        } else if (step.startsWith(u"send:")) {
            pieces.append(step.mid(5));
            rig.socket.serverSends(step.mid(5).toLatin1());
        } else if (step.startsWith(u"fail:")) {
            rig.socket.connectionFails(step.mid(5));
        }
    }
    QCOMPARE(rig.view.statuses.isEmpty() ? QString() : rig.view.statuses.last(), status);
    QVERIFY(rig.view.statuses.size() <= 1);
    QCOMPARE(rig.view.messages.last(), lastMessage);
    // The reply is logged once, whole, when the exchange is over, whatever the verdict.
    const bool over = script.last() == u"close" || script.last().startsWith(u"fail:");
    if (!pieces.isEmpty())
        QCOMPARE(rig.view.messages.count(pieces.join(QString())), over ? 1 : 0);
}

void TestUplink::notSent_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("port not a number")
        << "http://backend.test:80x/in"
        << "Not sent: Backend Location port is not a number"
        << "Post not sent: in Backend Location \"http://backend.test:80x/in\", port \"80x\" is not "
           "a whole number";
    QTest::newRow("port missing")
        << "backend.test:"
        << "Not sent: Backend Location port is not a number"
        << "Post not sent: in Backend Location \"backend.test:\", no port number after \":\"";
    QTest::newRow("no host") << "http://"
                             << "Not sent: Backend Location names no host"
                             << "Post not sent: Backend Location \"http://\" names no host";
    QTest::newRow("blank") << "  "
                           << "Not sent: Backend Location names no host"
                           << "Post not sent: Backend Location \"  \" names no host";
    QTest::newRow("port 0")
        << "backend.test:0"
        << "Not sent: backend port 0 is out of range"
        << "Post not sent: port 0 of Backend Location \"backend.test:0\" is not "
           "from 1 to 65535";
    QTest::newRow("user and password") << "http://feed:s3cret@backend.test/in"
                                       << "Not sent: Backend Location holds a user name or password"
                                       << "Post not sent: Backend Location "
                                          "\"http://********@backend.test/in\" holds a user name "
                                          "or password";
    QTest::newRow("line end in the path")
        << "http://backend.test/in\r\nX-Injected: 1"
        << "Not sent: Backend Location holds the control character \\x0d"
        << "Post not sent: Backend Location \"http://backend.test/in\r\nX-Injected: 1\" holds "
           "the control character \\x0d";
    QTest::newRow("port 65536") << "backend.test:65536/x"
                                << "Not sent: backend port 65536 is out of range"
                                << "Post not sent: port 65536 of Backend Location "
                                   "\"backend.test:65536/x\" is not from 1 to 65535";
}

// What cannot be connected to is said at once; the request is logged and kept waiting, and
// an earlier exchange is still cut off.
void TestUplink::notSent()
{
    QFETCH(QString, location);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    Rig rig(location);
    const QByteArray request = rig.expected(0);
    rig.post(0);
    QCOMPARE(rig.view.statuses, QStringList{status});
    QCOMPARE(rig.view.messages, (QStringList{QString::fromLatin1(request), detail}));
    QCOMPARE(rig.socket.closeCount, 1);
    QVERIFY(rig.socket.connects.isEmpty());
    QCOMPARE(rig.uplink.pendingRequest(), request);
    // The request that waits holds one request line, and nothing of a password.
    QVERIFY(request.startsWith("POST /"));
    QCOMPARE(request.indexOf(" HTTP/1.0\r\n") + 9, request.indexOf("\r\n"));
    QVERIFY(!rig.view.log().contains(QStringLiteral("s3cret")));
}

// A host's "%2" (an IPv6 zone) stays as typed in the words, not taken for a place-holder.
void TestUplink::hostWithAPercentSign()
{
    Rig rig;
    rig.address.host = QStringLiteral("fe80::1%2");
    rig.post(0);
    rig.uplink.giveUp(30000);
    QCOMPARE(rig.view.messages.last(),
             QStringLiteral("Post not accepted: no connection to [fe80::1%2]:80 within 30 s"));
}

void TestUplink::nextPostClearsAnEarlierVerdict()
{
    Rig rig;
    rig.post(0);
    rig.socket.serverAccepts();
    rig.socket.serverSends("HTTP/1.0 200 O");
    rig.post(0);
    rig.socket.serverAccepts();
    rig.socket.serverSends("HTTP/1.0 503 Busy\r\n");
    QCOMPARE(rig.view.statuses, QStringList{"Post not accepted: 503 Busy"});
}

// A server that keeps the connection (the request asks for it) after a whole reply: the
// exchange is over once Content-Length's bytes are in. What is logged of an echo of the
// form shows no password.
void TestUplink::wholeReplyEndsTheExchange()
{
    Rig rig;
    rig.names[1] = QStringLiteral("feedpassword");
    rig.values[1] = QStringLiteral("s3cret pw");
    rig.post(1);
    rig.socket.serverAccepts();
    const QByteArray echo = "a=1&feedpassword=s3cret+pw";
    const int closes = rig.socket.closeCount;
    rig.socket.serverSends("HTTP/1.0 200 OK\r\nContent-Length: " +
                           QByteArray::number(echo.size() + 11) + "\r\n\r\n" + echo);
    QVERIFY(rig.uplink.inFlight());
    rig.socket.serverSends(" s3cret pw!");
    QVERIFY(!rig.uplink.inFlight());
    QCOMPARE(rig.socket.closeCount, closes + 1);
    QCOMPARE(rig.view.messages.last(), QStringLiteral("Disconnected from Server "));
    QCOMPARE(rig.view.messages.at(rig.view.messages.size() - 2),
             QStringLiteral("HTTP/1.0 200 OK\r\nContent-Length: 37\r\n\r\n"
                            "a=1&feedpassword=******** ********!"));
    QVERIFY(!rig.view.log().contains(QStringLiteral("s3cret")));
    QVERIFY(rig.view.statuses.isEmpty());
}

// A reply without end is read to its bound, and only its start is logged, once.
void TestUplink::replyReadToItsBound()
{
    Rig rig;
    rig.post(0);
    rig.socket.serverAccepts();
    rig.socket.serverSends("HTTP/1.0 200 OK\r\n\r\n");
    while (rig.uplink.inFlight())
        rig.socket.serverSends(QByteArray(1000, '\x1b'));
    const QStringList replies = rig.view.messages.filter(QStringLiteral("HTTP/1.0 200 OK"));
    QCOMPARE(replies.size(), 1);
    QVERIFY(replies.first().startsWith(QStringLiteral("HTTP/1.0 200 OK\r\n\r\n\x1b")));
    QVERIFY(replies.first().endsWith(
        QStringLiteral("\n[%1 bytes in all; only the first 1024 shown]").arg(19 + 66 * 1000)));
    QCOMPARE(rig.view.messages.last(), QStringLiteral("Disconnected from Server "));
}

// A reason phrase that echoes the password reaches no front end, in whatever form it
// echoes it, and is masked before it is cut to what they show.
void TestUplink::reasonEchoingThePassword_data()
{
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QString>("phrase");
    QTest::newRow("refused, as sent")
        << QByteArray("HTTP/1.0 401 no feed for s3cret+p%C3%A4ss") << "no feed for ********";
    QTest::newRow("refused, decoded")
        << QByteArray("HTTP/1.1 403 no feed for s3cret p\xc3\xa4ss!") << "no feed for ********!";
    QTest::newRow("accepted, as the form's field")
        << QByteArray("HTTP/1.0 200 saved a=1&feedpassword=s3cret+p%C3%A4ss")
        << "saved a=1&feedpassword=********";
    QTest::newRow("accepted, Latin-1 at the bound")
        << QByteArray("HTTP/1.0 200 ") + QByteArray(54, 'x') + " s3cret p\xe4ss"
        << QString(54, QLatin1Char('x')) + QStringLiteral(" *****");
}

void TestUplink::reasonEchoingThePassword()
{
    QFETCH(QByteArray, statusLine);
    QFETCH(QString, phrase);
    Rig rig;
    rig.names[1] = QStringLiteral("feedpassword");
    rig.values[1] = QStringLiteral("s3cret p\u00e4ss");
    QSignalSpy accepted(&rig.uplink, &Uplink::accepted);
    QSignalSpy failed(&rig.uplink, &Uplink::failed);
    rig.post(1);
    rig.socket.serverAccepts();
    rig.socket.serverSends(statusLine + "\r\n\r\n");
    rig.socket.serverCloses();
    if (statusLine.startsWith("HTTP/1.0 200")) {
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(accepted[0][1].toString(), phrase);
    } else {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0][0].value<PostFailure>().reasonPhrase, phrase);
        QCOMPARE(rig.view.statuses,
                 QStringList{QStringLiteral("Post not accepted: %1 %2")
                                 .arg(QString::fromLatin1(statusLine.mid(9, 3)), phrase)});
        QVERIFY(rig.view.log().contains(QStringLiteral("answered: HTTP/1.")));
    }
    QVERIFY(!rig.view.log().contains(QStringLiteral("s3cret")));
    QVERIFY(!rig.view.log().contains(QStringLiteral("p%C3%A4ss")));
}

// A password echoed across the bound of what the log shows is masked before the cut.
void TestUplink::passwordAcrossTheLoggedBound_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qsizetype>("firstPiece"); // the size of the reply's first piece
    const QByteArray head = "HTTP/1.0 200 OK\r\n\r\n";
    const QByteArray body =
        head + QByteArray(1024 - head.size() - 3, 'x') + "s3cret p\xe4ss and more\r\n";
    QTest::newRow("in the body") << body << body.size();
    const QByteArray refused = "HTTP/1.0 403 ";
    const QByteArray line =
        refused + QByteArray(1024 - refused.size() - 3, 'y') + "s3cret p\xe4ss\r\n\r\n";
    QTest::newRow("in a long status line") << line << line.size();
    // The line is judged at its bound, before the rest of the echo is in.
    QTest::newRow("in a long status line, judged inside the echo") << line << qsizetype(1026);
}

void TestUplink::passwordAcrossTheLoggedBound()
{
    QFETCH(QByteArray, reply);
    QFETCH(qsizetype, firstPiece);
    Rig rig;
    rig.names[1] = QStringLiteral("feedpassword");
    rig.values[1] = QStringLiteral("s3cret p\u00e4ss");
    rig.post(1);
    rig.socket.serverAccepts();
    rig.socket.serverSends(reply.first(firstPiece));
    if (firstPiece < reply.size())
        rig.socket.serverSends(reply.sliced(firstPiece));
    rig.socket.serverCloses();
    QVERIFY(!rig.view.log().contains(QStringLiteral("ys3c")));
    QVERIFY(!rig.view.log().contains(QStringLiteral("xs3c")));
    QVERIFY(rig.view.log().contains(QStringLiteral("yyy***")) ||
            rig.view.log().contains(QStringLiteral("xxx***")));
}

void TestUplink::testCommand()
{
    Rig rig(QStringLiteral("http://backend.test/in"), false);
    // A reading's form before: Test replaces only its first field.
    Reading reading;
    reading.names = QStringList{QStringLiteral("temp")};
    reading.values = QStringList{QStringLiteral("1")};
    GatewayInternals::form(rig.g.gateway)
        .createHTTPpost(reading, FeedFields{{}, QStringLiteral("kept"), {}}, QString(), kService);
    rig.settings.setSetting(Setting::BackendLocation, QStringLiteral("other.test:8080/t"));
    rig.journal.clear();

    rig.g.gateway.test();
    QCOMPARE(rig.state.postName[0], QStringLiteral("test"));
    QCOMPARE(rig.state.postValue[0], QStringLiteral("test"));
    QCOMPARE(rig.state.postValue[1], QStringLiteral("kept"));
    QCOMPARE(rig.socket.connects[0].host, QStringLiteral("other.test"));
    QCOMPARE(rig.socket.connects[0].port, 8080);
    QVERIFY(rig.uplink.pendingRequest().startsWith("POST /t HTTP/1.0\r\n"));
    QVERIFY(rig.uplink.pendingRequest().endsWith("\r\nContent-Length: 9\r\nPragma: No-Cache\r\n"
                                                 "Connection: Keep -Alive\r\n\r\ntest=test"));
    // Logged whether or not a window shows it; the window opens the Debug window first.
    QVERIFY(rig.view.messages.value(0).startsWith(QStringLiteral("POST /t HTTP/1.0\r\n")));
}

void TestUplink::testCommandWithDebugShown()
{
    Rig rig;
    rig.g.gateway.test();
    QCOMPARE(rig.socket.connects.size(), 1);
}

QTEST_GUILESS_MAIN(TestUplink)
#include "TestUplink.moc"
