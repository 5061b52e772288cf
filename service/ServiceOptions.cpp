/*
 * Turns the arguments and the metrics variable into options to run with, or into an exit with its
 * status and text. Nothing is printed or ended here: main does that, before the application object
 * exists. parseServiceCommandLine() checks in stages, the parser's own errors first, then stray
 * arguments, help and version, empty values and the listen address, and returns at the first that
 * settles the matter. Whether the folder, the backend or the password file is usable is left to
 * main.
 */
#include "service/ServiceOptions.h"

#include <QCommandLineParser>

#include <algorithm>

namespace nimbrel
{

namespace
{

// The options are declared to the parser without descriptions, so one that is added there must be
// described here by hand.
QString helpText(const QString &defaultBackend)
{
    return QStringLiteral(
               "Usage: nimbrelgate-service [--settings-dir DIR] [--backend URL] "
               "[--password-file FILE] [--once] [--verbose]\n"
               "                           [--metrics [ADDRESS:]PORT]\n"
               "       nimbrelgate-service --version | --help\n"
               "Runs the gateway without a window, until SIGTERM or SIGINT; SIGHUP reads the\n"
               "settings files and the password again.\n"
               "  --settings-dir DIR    the folder of nimbrel.ini and device.ini (default: the\n"
               "                        program's folder when writable; an installed program\n"
               "                        needs it)\n"
               "  --backend URL         the Backend Location (default: %1)\n"
               "  --password-file FILE  the feed password, on the file's first line; only its\n"
               "                        owner may read or write the file\n"
               "  --once                one reading and its post, then end: status 0 posted,\n"
               "                        1 not posted, 2 settings refused\n"
               "  --verbose             log every step of a packet's course (journal: debug)\n"
               "  --metrics [ADDRESS:]PORT\n"
               "                        serve Prometheus metrics at http://ADDRESS:PORT/metrics\n"
               "                        (ADDRESS: 127.0.0.1 unless given; an IPv6 address in\n"
               "                        brackets); without it, $NIMBREL_METRICS; default: off\n"
               "  --version             print the version\n"
               "  --help                print this text\n")
        .arg(defaultBackend);
}

} // namespace

std::optional<ServiceOptions::Listen> parseListenAddress(const QString &text)
{
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    // The last colon, since an IPv6 address has colons of its own. "[::1]" without a port splits
    // into "[:" and "1]" and is refused: that host has no closing bracket.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            return std::nullopt; // an IPv6 address needs its brackets
    }
    // Digits only: no sign, no spaces, no "0x".
    if (port.isEmpty() || port.size() > 5 || !std::all_of(port.cbegin(), port.cend(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }))
        return std::nullopt;
    // With five digits at most the number is 99999 or less, so toUInt() cannot overflow; 65536 and
    // above fall to the range check below. Leading zeros pass: "00080" is 80.
    const uint number = port.toUInt();
    ServiceOptions::Listen listen;
    // Only literal addresses, so that the choice of interface never waits on a resolver.
    if (number > 65535 || host.isEmpty() || !listen.address.setAddress(host) ||
        (listen.address.protocol() == QAbstractSocket::IPv6Protocol &&
         !text.contains(QLatin1Char('['))))
        return std::nullopt;
    listen.port = quint16(number);
    return listen;
}

ServiceCommandLine parseServiceCommandLine(const QStringList &arguments,
                                           const QString &defaultBackend,
                                           const std::optional<QString> &metricsVariable)
{
    const QCommandLineOption settingsDir(QStringLiteral("settings-dir"), QString(),
                                         QStringLiteral("DIR"));
    const QCommandLineOption backend(QStringLiteral("backend"), QString(), QStringLiteral("URL"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(),
                                          QStringLiteral("FILE"));
    const QCommandLineOption once(QStringLiteral("once"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption metrics(QStringLiteral("metrics"), QString(),
                                     QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption help(QStringLiteral("help"));

    QCommandLineParser parser;
    parser.addOptions({settingsDir, backend, passwordFile, once, verbose, metrics, version, help});

    ServiceCommandLine result;
    // Returns a copy of result for the caller to pass on. Options already filled in stay in it,
    // but main ends on Exit before it looks at them.
    auto refuse = [&result](const QString &reason) {
        result.action = ServiceCommandLine::Action::Exit;
        result.exitStatus = 2;
        result.error = reason + QStringLiteral(" See nimbrelgate-service --help.");
        return result;
    };
    // parse() only reports an error, where process() would print it and end the program with a
    // status of its own.
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("Unexpected argument '%1'.")
                          .arg(parser.positionalArguments().constFirst()));

    // Ahead of the value checks, so --help answers with status 0 even beside a bad --metrics
    // address; an unknown option has been refused by now. With both given, the help wins.
    if (parser.isSet(help) || parser.isSet(version)) {
        result.action = ServiceCommandLine::Action::Exit;
        result.output = parser.isSet(help)
                            ? helpText(defaultBackend)
                            : QStringLiteral("nimbrelgate-service " NIMBREL_VERSION "\n");
        return result;
    }

    // PasswordSource::read() takes an empty file name for none given and would go on to the
    // credential, so an empty value must stop here. An empty --backend passes: main puts it
    // through parseBackendLocation().
    for (const auto *option : {&settingsDir, &passwordFile}) {
        if (parser.isSet(*option) && parser.value(*option).isEmpty())
            return refuse(
                QStringLiteral("Empty value after '--%1'.").arg(option->names().constFirst()));
    }
    if (parser.isSet(settingsDir))
        result.options.settingsDir = parser.value(settingsDir);
    if (parser.isSet(backend))
        result.options.backend = parser.value(backend);
    if (parser.isSet(passwordFile))
        result.options.passwordFile = parser.value(passwordFile);
    result.options.once = parser.isSet(once);
    result.options.verbose = parser.isSet(verbose);

    // The option wins over the variable, so that one instance can be told otherwise.
    // An empty variable is no address: the endpoint stays off.
    if (parser.isSet(metrics) || (metricsVariable && !metricsVariable->isEmpty())) {
        // An empty value of the option gets this far and is refused for its missing port; only an
        // empty variable means off.
        const QString text = parser.isSet(metrics) ? parser.value(metrics) : *metricsVariable;
        result.options.metrics = parseListenAddress(text);
        // The two-string arg() fills both places in one pass, so a "%1" within the refused text is
        // shown as typed.
        if (!result.options.metrics)
            return refuse(QStringLiteral("%1 '%2' is not [ADDRESS:]PORT.")
                              .arg(parser.isSet(metrics) ? QStringLiteral("--metrics")
                                                         : QStringLiteral("NIMBREL_METRICS"),
                                   text));
    }
    return result;
}

} // namespace nimbrel
