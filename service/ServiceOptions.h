#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbrel
{

// The service's command line. An option left out is empty here; its default belongs to the
// program that runs.
struct ServiceOptions {
    std::optional<QString> settingsDir;
    std::optional<QString> backend;
    std::optional<QString> passwordFile;
    bool once = false;
    // Every step of a packet's course in the log, at the journal's debug level.
    bool verbose = false;
    // Where the metrics endpoint listens; port 0 takes any free port.
    struct Listen {
        QHostAddress address;
        quint16 port = 0;
    };
    std::optional<Listen> metrics;
};

// What the command line asks for: run with the options, or print a text and end.
struct ServiceCommandLine {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    ServiceOptions options;
    int exitStatus = 0;
    QString output; // for standard output: the help or the version
    QString error;  // one line for standard error: why the command line cannot be used
};

// arguments include the program's name first, as QCoreApplication::arguments() gives them.
// defaultBackend is named in the help. metricsVariable is $NIMBREL_METRICS, taken when
// --metrics is not given.
ServiceCommandLine parseServiceCommandLine(const QStringList &arguments,
                                           const QString &defaultBackend,
                                           const std::optional<QString> &metricsVariable = {});

// [ADDRESS:]PORT: an IPv4 address, or an IPv6 one in brackets; only a port is 127.0.0.1's.
std::optional<ServiceOptions::Listen> parseListenAddress(const QString &text);

} // namespace nimbrel
