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
                                        << "host?a=1" << 80 << "/" << false;
    QTest::newRow("hash before slash") << "host#x/y"
                                       << "host#x" << 80 << "/y" << false;
    QTest::newRow("double slash") << "host//x"
                                  << "host" << 80 << "//x" << false;
    QTest::newRow("leading slash") << "/x"
                                   << "/x" << 80 << "/" << false;
    QTest::newRow("leading slash with port") << "/x:81"
                                             << "/x" << 81 << "/" << false;
    QTest::newRow("colon first") << ":80"
                                 << ":80" << 80 << "/" << false;
    QTest::newRow("scheme only") << "http://"
                                 << "" << 80 << "/" << false;
    QTest::newRow("empty") << ""
                           << "" << 80 << "/" << false;
    QTest::newRow("blank inside host") << "ho st/x"
                                       << "ho st" << 80 << "/x" << false;
    QTest::newRow("only spaces trimmed") << "\thost "
                                         << "\thost" << 80 << "/" << false;
    QTest::newRow("other scheme stays plain") << "ftp://host/x"
                                              << "host" << 80 << "/x" << false;
    QTest::newRow("port out of range passed on") << "host:70000/x"
                                                 << "host" << 70000 << "/x" << false;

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
    QTest::newRow("blank before number") << "host: 80/x"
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
