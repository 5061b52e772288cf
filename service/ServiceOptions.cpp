#include "service/ServiceOptions.h"

#include <QCommandLineParser>

namespace nimbrel
{

namespace
{

QString helpText(const QString &defaultBackend)
{
    return QStringLiteral(
               "Usage: nimbrelgate-service [--settings-dir DIR] [--backend URL] "
               "[--password-file FILE] [--once] [--verbose]\n"
               "       nimbrelgate-service --version | --help\n"
               "Runs the gateway without a window, until SIGTERM or SIGINT.\n"
               "  --settings-dir DIR    the folder of nimbrel.ini and device.ini (default: the\n"
               "                        program's folder when writable; an installed program\n"
               "                        needs it)\n"
               "  --backend URL         the Backend Location (default: %1)\n"
               "  --password-file FILE  the feed password, on the file's first line; only its\n"
               "                        owner may read or write the file\n"
               "  --once                one reading and its post, then end: status 0 posted,\n"
               "                        1 not posted, 2 settings refused\n"
               "  --verbose             log every step of a packet's course (journal: debug)\n"
               "  --version             print the version\n"
               "  --help                print this text\n")
        .arg(defaultBackend);
}

} // namespace

ServiceCommandLine parseServiceCommandLine(const QStringList &arguments,
                                           const QString &defaultBackend)
{
    const QCommandLineOption settingsDir(QStringLiteral("settings-dir"), QString(),
                                         QStringLiteral("DIR"));
    const QCommandLineOption backend(QStringLiteral("backend"), QString(), QStringLiteral("URL"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(),
                                          QStringLiteral("FILE"));
    const QCommandLineOption once(QStringLiteral("once"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption help(QStringLiteral("help"));

    QCommandLineParser parser;
    parser.addOptions({settingsDir, backend, passwordFile, once, verbose, version, help});

    ServiceCommandLine result;
    auto refuse = [&result](const QString &reason) {
        result.action = ServiceCommandLine::Action::Exit;
        result.exitStatus = 2;
        result.error = reason + QStringLiteral(" See nimbrelgate-service --help.");
        return result;
    };
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("Unexpected argument '%1'.")
                          .arg(parser.positionalArguments().constFirst()));

    if (parser.isSet(help) || parser.isSet(version)) {
        result.action = ServiceCommandLine::Action::Exit;
        result.output = parser.isSet(help)
                            ? helpText(defaultBackend)
                            : QStringLiteral("nimbrelgate-service " NIMBREL_VERSION "\n");
        return result;
    }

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
    return result;
}

} // namespace nimbrel
