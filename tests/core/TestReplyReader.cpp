#include "uplink/ReplyReader.h"

#include <QTest>

using nimbrel::ReplyReader;

class TestReplyReader : public QObject
{
    Q_OBJECT
private slots:
    // When the reply is over without waiting for the close; the same in one piece and byte
    // by byte.
    void ends_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("statusLine");

        QTest::newRow("body of its length")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK") << true
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("body one short")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nOK") << false
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("name in any case, LF alone")
            << QByteArray("HTTP/1.1 201 Created\ncontent-LENGTH:  0 \n\n") << true
            << QByteArray("HTTP/1.1 201 Created");
        QTest::newRow("blanks about the name")
            << QByteArray("HTTP/1.0 200 OK\r\n Content-Length \t: 2\r\n\r\nOK") << true
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("among other lines, one without a colon")
            << QByteArray("HTTP/1.0 200 OK\r\nServer: x\r\nno colon\r\nCONTENT-LENGTH: 2\r\n"
                          "Connection: close\r\n\r\nOK")
            << true << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("line ends mixed, the length last")
            << QByteArray("HTTP/1.0 200 OK\nServer: x\r\nContent-Length:2\r\n\nOK") << true
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("leading zeros") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 002\r\n"
                                                     "\r\nOK")
                                       << true << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("the first length counts")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nO")
            << true << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("the first length counts, even as no number")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: x\r\nContent-Length: 0\r\n\r\n")
            << false << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a name that only begins so")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Lengths: 0\r\nX-Content-Length: 0\r\n\r\n")
            << false << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a length in the body is none")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nContent-Length: 0\r\n\r\n") << false
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a length with a sign")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: +2\r\n\r\nOK") << false
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a length past any number")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")
            << false << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("an empty length")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: \r\n\r\n") << false
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("no length: to the close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it")
                                                 << false << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a length that is no number: to the close")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n") << false
            << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a length in the status line is none")
            << QByteArray("Content-Length: 0\r\n\r\n") << false << QByteArray("Content-Length: 0");
        QTest::newRow("head not ended") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n")
                                        << false << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("status line cut") << QByteArray("HTTP/1.") << false << QByteArray("HTTP/1.");
        QTest::newRow("head past its bound")
            << QByteArray("HTTP/1.0 200 OK\r\nX: ") + QByteArray(ReplyReader::kHeadLimit, 'a')
            << true << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("first line past its bound")
            << QByteArray(ReplyReader::kStatusLineLimit + 5, 'H') << false
            << QByteArray(ReplyReader::kStatusLineLimit, 'H');
        QTest::newRow("interim replies before the final one")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\nLink: </a>\n\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")
            << true << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("interim reply, the final one not yet in")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false << QByteArray();
        QTest::newRow("a 1xx in the body is no interim reply")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 25\r\n\r\nHTTP/1.1 100 Continue\r\n"
                          "\r\n")
            << true << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("reply past its bound")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\n") + QByteArray(ReplyReader::kReplyLimit, 'b')
            << true << QByteArray("HTTP/1.0 200 OK");
    }

    void ends()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, complete);
        QFETCH(QByteArray, statusLine);
        ReplyReader whole;
        whole.feed(reply);
        QCOMPARE(whole.complete(), complete);
        QCOMPARE(whole.statusLine(), statusLine);
        QCOMPARE(whole.received(), reply.size());
        QVERIFY(whole.start().size() <= ReplyReader::kLoggedLimit);

        // In pieces, so that the head's end falls at every place in a piece.
        for (const qsizetype piece : {1, 2, 3, 5}) {
            ReplyReader pieces;
            for (qsizetype at = 0; at < reply.size(); at += piece)
                pieces.feed(QByteArrayView(reply).sliced(at, qMin(piece, reply.size() - at)));
            QCOMPARE(pieces.complete(), complete);
            QCOMPARE(pieces.statusLine(), statusLine);
        }

        // The same reader takes the next reply as if new.
        whole.reset();
        whole.feed("HTTP/1.0 500 X\r\n\r\n");
        QVERIFY(!whole.complete());
        whole.reset();
        whole.feed(reply);
        QCOMPARE(whole.complete(), complete);
    }

    // The password of the request, wherever and however a reply echoes it.
    void masksThePassword_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("logged");
        QTest::newRow("form echoed") << QByteArray("a=1&feedpassword=p%C3%A4ss+w%26rd&t=2")
                                     << "a=1&feedpassword=********&t=2";
        QTest::newRow("decoded, UTF-8") << QByteArray("got p\xc3\xa4ss w&rd.") << "got ********.";
        QTest::newRow("decoded, Latin-1") << QByteArray("got p\xe4ss w&rd.") << "got ********.";
        QTest::newRow("any value of the field") << QByteArray("feedpassword=other\r\nfeedpassword=")
                                                << "feedpassword=********\r\n"
                                                   "feedpassword=********";
        // The connection ended while the echo was coming.
        QTest::newRow("cut in the form as sent")
            << QByteArray("you sent p%C3%A4ss+w%2") << "you sent ********";
        QTest::newRow("cut in the decoded UTF-8")
            << QByteArray("wrong: p\xc3\xa4ss w") << "wrong: ********";
        QTest::newRow("cut in the decoded Latin-1")
            << QByteArray("wrong: p\xe4s") << "wrong: ********";
        QTest::newRow("two characters say little")
            << QByteArray("wrong: p\xe4") << QString::fromLatin1("wrong: p\xe4");
    }

    void masksThePassword()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, logged);
        const QByteArray request = "POST / HTTP/1.0\r\nContent-Length: 40\r\n\r\n"
                                   "a=1&feedpassword=p%C3%A4ss+w%26rd&t=2";
        QCOMPARE(nimbrel::maskedReply(reply, request), logged);
    }
};

QTEST_GUILESS_MAIN(TestReplyReader)
#include "TestReplyReader.moc"
