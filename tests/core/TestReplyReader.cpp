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

        ReplyReader bytes;
        for (const char c : reply)
            bytes.feed(QByteArrayView(&c, 1));
        QCOMPARE(bytes.complete(), complete);
        QCOMPARE(bytes.statusLine(), statusLine);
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
