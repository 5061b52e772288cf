/*
 * Checks the bytes of the form post that the uplink sends and the reading of the status line that
 * answers it. Settings become an address through parseURL, and the address's path goes with the
 * names and values into buildHTTPpost, which gives the request and a copy for the log. Both are
 * compared with a head and body written out here, so a changed blank or header order fails a test.
 * No socket is opened, and each test makes its own settings and form, so the tests share no state
 * and can run in any order.
 */
#include "BuildConfig.h"
#include "gateway/Gateway.h"
#include "uplink/FormPost.h"
#include "uplink/ParseUrl.h"
#include "uplink/ReplyStatus.h"

#include <QTest>

using namespace nimbrel;

namespace
{

// A form's fields as a test sets them, and the address taken from the settings.
struct Form {
    // Keeps a reference, so the settings must outlive the form. A test may still change a setting
    // after making the form, as long as it does so before parseURL.
    explicit Form(const SettingsAccess &settingsAccess) : settings(settingsAccess) {}
    const SettingsAccess &settings;
    std::array<QString, kFormFieldCount> names;
    std::array<QString, kFormFieldCount> values;
    BackendAddress address;
};

void parseURL(Form &form)
{
    // The qualified name picks the library's function over this helper of the same name.
    form.address = nimbrel::parseURL(form.settings);
}

// The request for entries 0 to members of the form's fields.
HttpPost buildPost(const Form &state, int members, const QString &serviceHost)
{
    // members is the last index to send, not a count: 0 sends one pair, 4 sends five.
    return buildHTTPpost(state.names, state.values, members, state.address.path, serviceHost);
}

} // namespace

namespace
{

// length is the size of the escaped body in bytes, given by the caller so that a masked copy can
// carry the length of the real body. The spelling counts to the byte, the blank in "Keep -Alive"
// included. The last empty line ends the head.
QByteArray head(const QByteArray &path, const QByteArray &host, int length)
{
    return "POST " + path + " HTTP/1.0\r\n" +
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n" +
           "Accept-Language: en\r\n" + "Content-Type: application/x-www-form-urlencoded\r\n" +
           "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n" + "Host: " + host +
           "\r\n" + "Content-Length: " + QByteArray::number(length) + "\r\n" +
           "Pragma: No-Cache\r\n" + "Connection: Keep -Alive\r\n" + "\r\n";
}

} // namespace

class TestFormPost : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs a slot once for each row that the slot of the same name with _data fills in.
    void encode_data();
    void encode();
    void workedExample1();
    void workedExample2();
    void passwordMasked_data();
    void passwordMasked();
    void hostLineIsServiceHost();
    void pathSentAsTyped();
    void entriesAboveMembersNotSent();
    void statusLine_data();
    void statusLine();
};

void TestFormPost::encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");
    // A bare literal goes into the table as a QString, so the expected bytes have to be wrapped in
    // QByteArray to match their column's type.
    QTest::newRow("ampersand and equals") << "x&y=z" << QByteArray("x%26y%3Dz");
    QTest::newRow("percent") << "rh%" << QByteArray("rh%25");
    QTest::newRow("tilde") << "~" << QByteArray("%7E");
    QTest::newRow("u with diaeresis") << QString::fromUtf8("\xC3\xBC") << QByteArray("%C3%BC");
    // A blank becomes "+", which is why a real plus sign has to go out as %2B, as the row further
    // down expects.
    QTest::newRow("blank") << "a b" << QByteArray("a+b");
    QTest::newRow("kept as they are") << "Az09*-._" << QByteArray("Az09*-._");
    QTest::newRow("slash") << "site/t1" << QByteArray("site%2Ft1");
    QTest::newRow("plus") << "+" << QByteArray("%2B");
    QTest::newRow("CR LF") << "\r\n" << QByteArray("%0D%0A");
    // Latin-1 byte B0 becomes U+00B0 in the string, and its UTF-8 form is the two bytes C2 B0, so
    // one character gives two escapes.
    QTest::newRow("degree sign from the line")
        << QString::fromLatin1("\xB0") << QByteArray("%C2%B0");
    // QString holds this character as two surrogates. They must be joined before encoding, to give
    // one sequence of four bytes and not two replacement characters.
    QTest::newRow("beyond the BMP")
        << QString::fromUtf8("\xF0\x9F\x98\x80") << QByteArray("%F0%9F%98%80");
    // Half a pair has no UTF-8 form, so U+FFFD is sent in its place, which is EF BF BD.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QByteArray("%EF%BF%BD");
    QTest::newRow("three bytes") << QString(QChar(0x20AC)) << QByteArray("%E2%82%AC");
    // The halves stand in the wrong order, so each is replaced on its own and the "a" between them
    // is kept. The high half is also the last unit, with nothing after it to pair with.
    QTest::newRow("low surrogate first, high one last")
        << QString(QChar(0xDC00)) + "a" + QChar(0xD83D) << QByteArray("%EF%BF%BDa%EF%BF%BD");
    // The NUL is added as a QChar, so it counts as a character of the text and does not end it.
    QTest::newRow("DEL and NUL") << QString(QChar(0x7F)) + QChar(0) << QByteArray("%7F%00");
    QTest::newRow("mixed") << QString::fromUtf8("T \xC3\xBC=1") << QByteArray("T+%C3%BC%3D1");
    QTest::newRow("empty") << "" << QByteArray();
    // 150 characters of 9 escaped bytes make 1350. Sent as name and value the body has 2 * 1350 +
    // 1 = 2701 bytes.
    QTest::newRow("kilobytes once escaped")
        << QString(150, QChar(0x20AC)) << QByteArray("%E2%82%AC").repeated(150);
}

void TestFormPost::encode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QCOMPARE(formEncode(text), encoded);

    // The same inside a request, on both sides of the "=", with the length counted escaped.
    SettingsTable settings;
    Form state(settings);
    parseURL(state);
    state.names[0] = text;
    state.values[0] = text;
    const QByteArray request = buildPost(state, 0, QStringLiteral("s")).request;
    // endsWith also shows that nothing follows the body. For the empty row the body is a lone "="
    // with length 1.
    QVERIFY(request.endsWith("\r\n\r\n" + encoded + '=' + encoded));
    // "x&y=z" is 9 bytes once escaped, so the line must say 19: twice 9, and 1 for the "=".
    QVERIFY(request.contains("\r\nContent-Length: " + QByteArray::number(2 * encoded.size() + 1) +
                             "\r\n"));
}

void TestFormPost::workedExample1()
{
    SettingsTable settings;
    Form state(settings);
    parseURL(state);
    // Fresh settings, with no location set by the test, give the service host, port 80 and, as the
    // expected head shows, the path /backend.
    QCOMPARE(state.address.host, QLatin1String(kServiceHost));
    QCOMPARE(state.address.port, 80);
    state.names[0] = QStringLiteral("test");
    state.values[0] = QStringLiteral("test");

    const HttpPost post = buildPost(state, 0, QLatin1String(kServiceHost));
    const QByteArray expected = head("/backend", kServiceHost, 9) + "test=test";
    QCOMPARE(post.request, expected);
    // With no feedpassword field there is nothing to mask, so the log's copy equals the request.
    QCOMPARE(post.loggedCopy, QString::fromLatin1(expected));
}

void TestFormPost::workedExample2()
{
    SettingsTable settings;
    Form state(settings);
    parseURL(state);
    const QStringList names{"user", "feed", "feedpassword", "temp", "rh"};
    const QStringList values{"lab user", "site/t1", "", "27.8", "45.0"};
    for (int i = 0; i < 5; ++i) {
        state.names[i] = names[i];
        state.values[i] = values[i];
    }
    const HttpPost post = buildPost(state, 4, QLatin1String(kServiceHost));
    // The empty password still sends its name and "=". The pairs take 13, 14, 13, 9 and 7 bytes,
    // and four "&" bring the sum to 60.
    const QByteArray body = "user=lab+user&feed=site%2Ft1&feedpassword=&temp=27.8&rh=45.0";
    QCOMPARE(body.size(), 60);
    QCOMPARE(post.request, head("/backend", kServiceHost, 60) + body);
    // Content-Length counts the body alone, so a line end after it would be a surplus of two
    // bytes.
    QVERIFY(!post.request.endsWith("\r\n"));
}

void TestFormPost::passwordMasked_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("sentValue");
    // An empty password is masked like the others, so the log's copy does not show that none was
    // set.
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("short") << "pw" << QByteArray("pw");
    QTest::newRow("needs escaping") << "p&w=1 2" << QByteArray("p%26w%3D1+2");
    QTest::newRow("long") << QString(40, u'x') << QByteArray(40, 'x');
}

// The copy for the log shows one fixed mask, whatever the password; the wire carries it.
void TestFormPost::passwordMasked()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, sentValue);
    SettingsTable settings;
    Form state(settings);
    parseURL(state);
    const QStringList names{"user", "feed", "feedpassword", "temp"};
    const QStringList values{"me", "f", password, "1"};
    for (int i = 0; i < 4; ++i) {
        state.names[i] = names[i];
        state.values[i] = values[i];
    }
    const HttpPost post = buildPost(state, 3, QLatin1String(kServiceHost));
    const QByteArray body = "user=me&feed=f&feedpassword=" + sentValue + "&temp=1";
    // The body has 35 bytes besides the password, so "pw" makes the length 37.
    QCOMPARE(post.request, head("/backend", kServiceHost, body.size()) + body);
    const QByteArray copyBody =
        "user=me&feed=f&feedpassword=" + QByteArray(kPasswordMask) + "&temp=1";
    // The copy's head keeps the length of the body on the wire, not that of the masked body.
    QCOMPARE(post.loggedCopy,
             QString::fromLatin1(head("/backend", kServiceHost, body.size()) + copyBody));
    // Every string contains the empty one, so this check would fail for the empty row.
    if (!password.isEmpty())
        QVERIFY(!post.loggedCopy.contains(password));
}

void TestFormPost::hostLineIsServiceHost()
{
    SettingsTable settings;
    Form state(settings);
    // Host and port here differ from the name passed to buildPost. The Host line must show neither
    // "host" nor 8080, while the path still comes from this location.
    settings.setSetting(Setting::BackendLocation, QStringLiteral("http://host:8080/backend"));
    parseURL(state);
    state.names[0] = QStringLiteral("test");
    state.values[0] = QStringLiteral("test");
    const HttpPost post = buildPost(state, 0, QStringLiteral("service.test"));
    QCOMPARE(post.request, head("/backend", "service.test", 9) + "test=test");
}

void TestFormPost::pathSentAsTyped()
{
    SettingsTable settings;
    Form state(settings);
    // A location without a scheme is accepted too. The path goes out unescaped: "+" and the query
    // stay, and U+00E9 is sent as the single byte E9, not as UTF-8.
    settings.setSetting(Setting::BackendLocation, QString::fromLatin1("host/a+b/\xE9?x=1"));
    parseURL(state);
    const HttpPost post = buildPost(state, 0, QStringLiteral("s"));
    QVERIFY(post.request.startsWith("POST /a+b/\xE9?x=1 HTTP/1.0\r\n"));
    // Entry 0 is sent even when its name and value are both unset, which leaves just the "=".
    QVERIFY(post.request.endsWith("\r\n\r\n="));
}

void TestFormPost::entriesAboveMembersNotSent()
{
    SettingsTable settings;
    Form state(settings);
    parseURL(state);
    state.names[0] = QStringLiteral("test");
    state.values[0] = QStringLiteral("test");
    state.names[1] = QStringLiteral("old");
    state.values[1] = QStringLiteral("left");
    const HttpPost one = buildPost(state, 0, QStringLiteral("s"));
    QVERIFY(one.request.endsWith("\r\n\r\ntest=test"));
    // Entry 2 is empty but lies within members, so it adds "&=". The length is 9 + 1 + 8 + 1 + 1 =
    // 20.
    const HttpPost two = buildPost(state, 2, QStringLiteral("s"));
    QVERIFY(two.request.endsWith("\r\n\r\ntest=test&old=left&="));
    QVERIFY(two.request.contains("Content-Length: 20\r\n"));
}

void TestFormPost::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reason");
    // A code of -1 in this table means that no status code may be found in the line.
    QTest::newRow("ok") << QByteArray("HTTP/1.0 200 OK") << 200 << QByteArray("OK");
    QTest::newRow("1.1 no content")
        << QByteArray("HTTP/1.1 204 No Content") << 204 << QByteArray("No Content");
    QTest::newRow("unauthorized") << QByteArray("HTTP/1.0 401 Unauthorized") << 401
                                  << QByteArray("Unauthorized");
    QTest::newRow("redirect") << QByteArray("HTTP/1.1 302 Found") << 302 << QByteArray("Found");
    QTest::newRow("no reason") << QByteArray("HTTP/1.0 500") << 500 << QByteArray();
    // The version may lack a minor number, but the rows below show that "HTTP" must be in capitals
    // and the code exactly three digits long.
    QTest::newRow("HTTP/2") << QByteArray("HTTP/2 503 Busy") << 503 << QByteArray("Busy");
    QTest::newRow("lower case") << QByteArray("http/1.0 200 OK") << -1 << QByteArray();
    QTest::newRow("html") << QByteArray("<html>") << -1 << QByteArray();
    QTest::newRow("two-digit code") << QByteArray("HTTP/1.0 20 OK") << -1 << QByteArray();
    QTest::newRow("four-digit code") << QByteArray("HTTP/1.0 2000 OK") << -1 << QByteArray();
    QTest::newRow("empty") << QByteArray() << -1 << QByteArray();
}

void TestFormPost::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QFETCH(QByteArray, reason);
    QByteArray gotReason;
    QCOMPARE(httpStatusCode(line, &gotReason).value_or(-1), code);
    // The reason is compared just for lines that give a code; what it holds after a refused line
    // is left open.
    if (code >= 0)
        QCOMPARE(gotReason, reason);
}

QTEST_GUILESS_MAIN(TestFormPost)
#include "TestFormPost.moc"
