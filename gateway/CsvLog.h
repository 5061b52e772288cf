#pragma once

#include "gateway/GatewayEvents.h"

#include <QObject>
#include <QString>

namespace nimbrel
{

class DiagnosticSink;
class GatewaySignals;
class FileStore;

// The log file: each accepted packet's time and values as one line, appended.
class CsvLog : public QObject
{
    Q_OBJECT
public:
    CsvLog(FileStore &files, GatewaySignals &events, DiagnosticSink &log,
           QObject *parent = nullptr);

    // Where the lines go; empty for nowhere.
    void setLogFile(const QString &path);
    const QString &logFileName() const { return m_logFileName; }

    void append(const Reading &reading);

private:
    FileStore &m_files;
    GatewaySignals &m_events;
    DiagnosticSink &m_log;
    QString m_logFileName;
    bool m_failing = false;
};

} // namespace nimbrel
