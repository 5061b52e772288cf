#include "gateway/Gateway.h"
#include "uplink/ParseUrl.h"

#include <QTest>

using namespace nimbrel;

class TestParseUrl : public QObject
{
    Q_OBJECT
private slots:
    void split_data();
    void split();
    void badPort_data();
    void badPort();
    void refused_data();
    void refused();
    void parseURLWritesState();
    void portOfEarlierCallDoesNotSurvive();
};

void TestParseUrl::split_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("secure");

    QTest::newRow("scheme and path") << "http://host/backend"
                                     << "host" << 80 << "/backend" << false;
    QTest::newRow("port, fragment cut") << "host:8080/a/b#x"
                                        << "host" << 8080 << "/a/b" << false;
    QTest::newRow("scheme, port, fragment") << "http://host:8080/backend#frag"
                                            << "host" << 8080 << "/backend" << false;
    QTest::newRow("host alone") << "host"
                                << "host" << 80 << "/" << false;
    QTest::newRow("spaces around") << " http://host:81 "
                                   << "host" << 81 << "/" << false;
    QTest::newRow("fragment only path") << "host/#top"
                                        << "host" << 80 << "/" << false;
    QTest::newRow("upper case scheme") << "HTTP://Host/X"
                                       << "Host" << 80 << "/X" << false;
    QTest::newRow("query kept in path") << "http://host/a?b=1#c"
                                        << "host" << 80 << "/a?b=1" << false;
    QTest::newRow("query without path") << "host?a=1"
                                        << "host" << 80 << "/?a=1" << false;
    QTest::newRow("fragment without path") << "host#x/y"
                                           << "host" << 80 << "/" << false;
    QTest::newRow("double slash") << "host//x"
                                  << "host" << 80 << "//x" << false;
    QTest::newRow("leading slash: no host") << "/x"
                                            << "" << 80 << "/x" << false;
    QTest::newRow("leading slash with colon") << "/x:81"
                                              << "" << 80 << "/x:81" << false;
    QTest::newRow("colon first: no host") << ":80"
                                          << "" << 80 << "/" << false;
    QTest::newRow("scheme only") << "http://"
                                 << "" << 80 << "/" << false;
    QTest::newRow("empty") << ""
                           << "" << 80 << "/" << false;
    QTest::newRow("no scheme, an address in the query")
        << "host:81/in?next=http://x/y"
        << "host" << 81 << "/in?next=http://x/y" << false;
    QTest::newRow("other scheme stays plain") << "ftp://host/x"
                                              << "host" << 80 << "/x" << false;
    QTest::newRow("port out of range passed on") << "host:70000/x"
                                                 << "host" << 70000 << "/x" << false;
    QTest::newRow("IPv6 literal") << "http://[::1]:8080/x"
                                  << "::1" << 8080 << "/x" << false;
    QTest::newRow("IPv6 literal, no port") << "https://[fe80::1:2]/x?y"
                                           << "fe80::1:2" << 443 << "/x?y" << true;

    QTest::newRow("https") << "https://host/x"
                           << "host" << 443 << "/x" << true;
    QTest::newRow("https any case") << "HtTpS://Host/X"
                                    << "Host" << 443 << "/X" << true;
    QTest::newRow("https with port") << "https://host:8443/feed#f"
                                     << "host" << 8443 << "/feed" << true;
    QTest::newRow("https without path") << " https://host "
                                        << "host" << 443 << "/" << true;
    QTest::newRow("httpsx is not https") << "httpsx://host/"
                                         << "host" << 80 << "/" << false;
}

void TestParseUrl::split()
{
    QFETCH(QString, location);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(bool, secure);

    const BackendAddress address = parseBackendLocation(location);
    QCOMPARE(address.host, host);
    QCOMPARE(address.port, port);
    QCOMPARE(address.path, path);
    QCOMPARE(address.secure, secure);
    QVERIFY2(address.portError.isEmpty(), qPrintable(address.portError));
    QVERIFY2(address.refusal.isEmpty(), qPrintable(address.refusal));
}

void TestParseUrl::badPort_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");

    QTest::newRow("empty port") << "host:"
                                << "host" << 80 << "/";
    QTest::newRow("empty port with path") << "host:/x"
                                          << "host" << 80 << "/x";
    QTest::newRow("letters") << "http://host:eighty/x"
                             << "host" << 80 << "/x";
    QTest::newRow("second colon") << "host:80:90"
                                  << "host" << 80 << "/";
    QTest::newRow("beyond 32 bits") << "host:2147483648/x"
                                    << "host" << 80 << "/x";
    QTest::newRow("fraction") << "host:80.5"
                              << "host" << 80 << "/";
    QTest::newRow("scheme without //") << "http:/host"
                                       << "http" << 80 << "/host";
    QTest::newRow("only the first ://") << "a://b://c/d"
                                        << "b" << 80 << "//c/d";
    QTest::newRow("https keeps 443") << "https://host:x/y"
                                     << "host" << 443 << "/y";
}

// A port text that is no number keeps the default port and says so; the host and path
// are split as usual.
void TestParseUrl::badPort()
{
    QFETCH(QString, location);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);

    const BackendAddress address = parseBackendLocation(location);
    QCOMPARE(address.host, host);
    QCOMPARE(address.port, port);
    QCOMPARE(address.path, path);
    QVERIFY(!address.portError.isEmpty());
}

void TestParseUrl::refused_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("shown"); // the location as it may be shown

    QTest::newRow("user and password") << "http://u:secret@host/x"
                                       << "holds a user name or password"
                                       << "http://********@host/x";
    QTest::newRow("user alone") << "feed@host:81"
                                << "holds a user name or password"
                                << "********@host:81";
    QTest::newRow("at signs in the password") << "https://u:p@ss@host"
                                              << "holds a user name or password"
                                              << "https://********@host";
    QTest::newRow("CR LF in the path") << "http://h/a\r\nX-Injected: 1\r\n"
                                       << "holds the control character \\x0d"
                                       << "http://h/a\r\nX-Injected: 1\r\n";
    QTest::newRow("LF alone") << "h/a\nb"
                              << "holds the control character \\x0a"
                              << "h/a\nb";
    QTest::newRow("NUL") << QString::fromLatin1("h/\0", 3) << "holds the control character \\x00"
                         << QString::fromLatin1("h/\0", 3);
    QTest::newRow("tab") << "\thost"
                         << "holds the control character \\x09"
                         << "\thost";
    QTest::newRow("C1 control") << QString::fromUtf8("h/a\u0085b")
                                << "holds the control character \\x85"
                                << QString::fromUtf8("h/a\u0085b");
    QTest::newRow("blank in the path") << "http://h/a b"
                                       << "holds a blank"
                                       << "http://h/a b";
    // Refused for the blank or control character, shown with the password masked all the same.
    QTest::newRow("blank and a password") << "http://u:secret@host/a b"
                                          << "holds a blank"
                                          << "http://********@host/a b";
    QTest::newRow("CR LF and a password") << "u:secret@h/a\r\nX: 1"
                                          << "holds the control character \\x0d"
                                          << "********@h/a\r\nX: 1";
    QTest::newRow("blank in the host") << "ho st/x"
                                       << "holds a blank"
                                       << "ho st/x";
    QTest::newRow("line separator")
        << QString::fromUtf8("h/a\u2028b") << "holds a blank" << QString::fromUtf8("h/a\u2028b");
    QTest::newRow("port too high") << "http://h:99999/x"
                                   << "has the port 99999, which is not from 1 to 65535"
                                   << "http://h:99999/x";
    QTest::newRow("port 0") << "h:0"
                            << "has the port 0, which is not from 1 to 65535"
                            << "h:0";
    QTest::newRow("empty") << ""
                           << "names no host"
                           << "";
    QTest::newRow("scheme only") << "http://"
                                 << "names no host"
                                 << "http://";
    QTest::newRow("no scheme before ://") << "://h/x"
                                          << "has no scheme before \"://\""
                                          << "://h/x";
    QTest::newRow("no scheme, a password") << "://u:secret@h/x"
                                           << "holds a user name or password"
                                           << "://********@h/x";
    QTest::newRow("an at sign in the scheme") << "u@x://v:secret@h/x"
                                              << "holds a user name or password"
                                              << "u@x://********@h/x";
    QTest::newRow("no scheme, a password, an address in the query")
        << "u:secret@h/x?next=https://y"
        << "holds a user name or password"
        << "********@h/x?next=https://y";
    QTest::newRow("no scheme at all") << "1x+://h/x"
                                      << "has no scheme before \"://\""
                                      << "1x+://h/x";
    QTest::newRow("bracket not closed") << "http://[::1/x"
                                        << "has an IPv6 address without its closing \"]\""
                                        << "http://[::1/x";
    QTest::newRow("no IPv6 in brackets") << "http://[host]/x"
                                         << "has \"host\" in brackets, which is no IPv6 address"
                                         << "http://[host]/x";
    QTest::newRow("text after the brackets") << "http://[::1]x/y"
                                             << "has \"x\" after its IPv6 address"
                                             << "http://[::1]x/y";
    QTest::newRow("a bracket in a host name") << "h]x/y"
                                              << "has the character \"]\" in its host name"
                                              << "h]x/y";
    QTest::newRow("port not a number") << "h:8o"
                                       << "port \"8o\" is not a whole number"
                                       << "h:8o";
}

// Each address no post can go to says why; what is shown of it holds no password, and its
// path, which goes into the request line, holds no blank and no control character.
void TestParseUrl::refused()
{
    QFETCH(QString, location);
    QFETCH(QString, problem);
    QFETCH(QString, shown);

    const BackendAddress address = parseBackendLocation(location);
    QCOMPARE(address.problem(), problem);
    QCOMPARE(address.location, shown);
    QVERIFY(!address.location.contains(QStringLiteral("secret")));
    QVERIFY(!address.location.contains(QStringLiteral("p@ss")));
    QVERIFY(address.path.startsWith(QLatin1Char('/')));
    for (const QChar c : address.path)
        QVERIFY2(!c.isSpace() && c.category() != QChar::Other_Control, qPrintable(address.path));
}

void TestParseUrl::parseURLWritesState()
{
    SettingsTable settings;
    settings.setSetting(Setting::BackendLocation, QStringLiteral("https://feed.test:8443/in#x"));
    BackendAddress state = parseURL(settings);
    QCOMPARE(state.host, QStringLiteral("feed.test"));
    QCOMPARE(state.port, 8443);
    QCOMPARE(state.path, QStringLiteral("/in"));
    QVERIFY(state.secure);
    QVERIFY(state.portError.isEmpty());

    settings.setSetting(Setting::BackendLocation, QStringLiteral("host:abc"));
    state = parseURL(settings);
    QCOMPARE(state.host, QStringLiteral("host"));
    QCOMPARE(state.port, 80);
    QVERIFY(!state.secure);
    QVERIFY(state.portError.contains(QStringLiteral("abc")));
}

void TestParseUrl::portOfEarlierCallDoesNotSurvive()
{
    SettingsTable settings;
    settings.setSetting(Setting::BackendLocation, QStringLiteral("host:8080/a"));
    BackendAddress state = parseURL(settings);
    state = parseURL(settings);
    QCOMPARE(state.port, 8080);
    settings.setSetting(Setting::BackendLocation, QStringLiteral("host/a"));
    state = parseURL(settings);
    QCOMPARE(state.port, 80);
    QCOMPARE(state.path, QStringLiteral("/a"));
}

QTEST_GUILESS_MAIN(TestParseUrl)
#include "TestParseUrl.moc"
