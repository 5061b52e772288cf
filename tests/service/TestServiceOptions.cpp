#include "service/ServiceOptions.h"

#include <QTest>

using nimbrel::parseServiceCommandLine;
using nimbrel::ServiceCommandLine;

namespace
{

const QString kBackend = QStringLiteral("http://nimbrel.example.com/backend");

// An option left out reads "-".
QString shown(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("-");
}

} // namespace

class TestServiceOptions : public QObject
{
    Q_OBJECT

private slots:
    void runs_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("settingsDir");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("passwordFile");
        QTest::addColumn<bool>("once");
        QTest::addColumn<bool>("verbose");

        QTest::newRow("nothing given") << QStringList{} << "-"
                                       << "-"
                                       << "-" << false << false;
        QTest::newRow("every option") << QStringList{"--settings-dir",  "/etc/nimbrelgate/site1",
                                                     "--backend",       "http://127.0.0.1:8080/in",
                                                     "--password-file", "pw",
                                                     "--once",          "--verbose"}
                                      << "/etc/nimbrelgate/site1"
                                      << "http://127.0.0.1:8080/in"
                                      << "pw" << true << true;
        QTest::newRow("values after =")
            << QStringList{"--settings-dir=/srv/a b", "--backend=https://h/x?y=1"} << "/srv/a b"
            << "https://h/x?y=1"
            << "-" << false << false;
        QTest::newRow("the last of a repeated option")
            << QStringList{"--backend", "http://a/", "--backend", "http://b/"} << "-"
            << "http://b/"
            << "-" << false << false;
        // An empty Backend Location is Start's to refuse, in Start's words.
        QTest::newRow("empty backend") << QStringList{"--backend", ""} << "-"
                                       << ""
                                       << "-" << false << false;
        QTest::newRow("a value that looks like an option")
            << QStringList{"--password-file", "--once"} << "-"
            << "-"
            << "--once" << false << false;
    }

    void runs()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, settingsDir);
        QFETCH(QString, backend);
        QFETCH(QString, passwordFile);
        QFETCH(bool, once);
        QFETCH(bool, verbose);
        const ServiceCommandLine line =
            parseServiceCommandLine(QStringList{"nimbrelgate-service"} + args, kBackend);
        QCOMPARE(line.action, ServiceCommandLine::Action::Run);
        QCOMPARE(line.error, QString());
        QCOMPARE(shown(line.options.settingsDir), settingsDir);
        QCOMPARE(shown(line.options.backend), backend);
        QCOMPARE(shown(line.options.passwordFile), passwordFile);
        QCOMPARE(line.options.once, once);
        QCOMPARE(line.options.verbose, verbose);
    }

    void printsAndEnds_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output"); // the start of standard output
        QTest::addColumn<QString>("error");  // standard error, whole

        const QString see = QStringLiteral(" See nimbrelgate-service --help.");
        QTest::newRow("help") << QStringList{"--help"} << 0
                              << "Usage: nimbrelgate-service [--settings-dir DIR] [--backend URL] "
                                 "[--password-file FILE] [--once] [--verbose]\n"
                                 "                           [--metrics [ADDRESS:]PORT]\n"
                              << "";
        QTest::newRow("help among options")
            << QStringList{"--once", "--help"} << 0 << "Usage: nimbrelgate-service"
            << "";
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "nimbrelgate-service " NIMBREL_VERSION "\n"
                                 << "";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << ""
                                        << "Unknown option 'bogus'." + see;
        QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << ""
                                              << "Unknown option 'x'." + see;
        QTest::newRow("missing value") << QStringList{"--backend"} << 2 << ""
                                       << "Missing value after '--backend'." + see;
        QTest::newRow("value for a switch") << QStringList{"--once=yes"} << 2 << ""
                                            << "Unexpected value after '--once'." + see;
        QTest::newRow("an argument") << QStringList{"site1"} << 2 << ""
                                     << "Unexpected argument 'site1'." + see;
        QTest::newRow("empty settings folder") << QStringList{"--settings-dir", ""} << 2 << ""
                                               << "Empty value after '--settings-dir'." + see;
        QTest::newRow("empty password file") << QStringList{"--password-file="} << 2 << ""
                                             << "Empty value after '--password-file'." + see;
        // A bad command line is not asked for help.
        QTest::newRow("help with an unknown option") << QStringList{"--help", "--bogus"} << 2 << ""
                                                     << "Unknown option 'bogus'." + see;
    }

    void printsAndEnds()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(QString, error);
        const ServiceCommandLine line =
            parseServiceCommandLine(QStringList{"nimbrelgate-service"} + args, kBackend);
        QCOMPARE(line.action, ServiceCommandLine::Action::Exit);
        QCOMPARE(line.exitStatus, status);
        QCOMPARE(line.output.left(output.size()), output);
        QCOMPARE(line.output.isEmpty(), output.isEmpty());
        QCOMPARE(line.error, error);
    }

    // The option, else the variable; "-" for off, else the address and port, or the error.
    void takesTheMetricsAddress_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("variable"); // "-": not set
        QTest::addColumn<QString>("expected");

        const QString see = QStringLiteral(" See nimbrelgate-service --help.");
        QTest::newRow("off") << QStringList{} << "-"
                             << "-";
        QTest::newRow("a port only") << QStringList{"--metrics", "9464"} << "-"
                                     << "127.0.0.1 9464";
        QTest::newRow("every address") << QStringList{"--metrics=0.0.0.0:9100"} << "-"
                                       << "0.0.0.0 9100";
        QTest::newRow("IPv6 in brackets") << QStringList{"--metrics", "[::1]:9464"} << "-"
                                          << "::1 9464";
        QTest::newRow("any free port") << QStringList{"--metrics", "0"} << "-"
                                       << "127.0.0.1 0";
        QTest::newRow("from the variable") << QStringList{} << "127.0.0.2:9101"
                                           << "127.0.0.2 9101";
        QTest::newRow("an empty variable") << QStringList{} << ""
                                           << "-";
        QTest::newRow("the option wins") << QStringList{"--metrics", "9102"} << "9999"
                                         << "127.0.0.1 9102";
        QTest::newRow("the option wins over a bad variable")
            << QStringList{"--metrics", "9102"} << "nonsense"
            << "127.0.0.1 9102";
        QTest::newRow("port too big") << QStringList{"--metrics", "65536"} << "-"
                                      << "--metrics '65536' is not [ADDRESS:]PORT." + see;
        QTest::newRow("not a number") << QStringList{"--metrics", "12a"} << "-"
                                      << "--metrics '12a' is not [ADDRESS:]PORT." + see;
        QTest::newRow("a host name") << QStringList{"--metrics", "localhost:9100"} << "-"
                                     << "--metrics 'localhost:9100' is not [ADDRESS:]PORT." + see;
        QTest::newRow("IPv6 without brackets")
            << QStringList{"--metrics", "::1:9100"} << "-"
            << "--metrics '::1:9100' is not [ADDRESS:]PORT." + see;
        QTest::newRow("no port") << QStringList{"--metrics", "127.0.0.1:"} << "-"
                                 << "--metrics '127.0.0.1:' is not [ADDRESS:]PORT." + see;
        QTest::newRow("empty") << QStringList{"--metrics="} << "-"
                               << "--metrics '' is not [ADDRESS:]PORT." + see;
        QTest::newRow("a bad variable") << QStringList{} << "-5"
                                        << "NIMBREL_METRICS '-5' is not [ADDRESS:]PORT." + see;
    }

    void takesTheMetricsAddress()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, variable);
        QFETCH(QString, expected);
        const ServiceCommandLine line = parseServiceCommandLine(
            QStringList{"nimbrelgate-service"} + args, kBackend,
            variable == QLatin1String("-") ? std::nullopt : std::optional<QString>(variable));
        QString got = line.error;
        if (line.action == ServiceCommandLine::Action::Run)
            got = line.options.metrics
                      ? line.options.metrics->address.toString() + QLatin1Char(' ') +
                            QString::number(line.options.metrics->port)
                      : QStringLiteral("-");
        QCOMPARE(got, expected);
        QCOMPARE(line.exitStatus, line.error.isEmpty() ? 0 : 2);
    }

    void helpNamesTheDefaults()
    {
        const QString help =
            parseServiceCommandLine({"nimbrelgate-service", "--help"}, kBackend).output;
        QVERIFY2(help.contains(QStringLiteral("(default: ") + kBackend + QLatin1Char(')')),
                 qPrintable(help));
        for (const char *option :
             {"--settings-dir DIR", "--backend URL", "--password-file FILE", "--once",
              "--metrics [ADDRESS:]PORT", "NIMBREL_METRICS", "--version"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
    }
};

QTEST_GUILESS_MAIN(TestServiceOptions)
#include "TestServiceOptions.moc"
