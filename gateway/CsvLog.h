#pragma once

#include "gateway/GatewayEvents.h"

#include <QObject>
#include <QString>

namespace nimbrel
{

class DiagnosticSink;
class FileStore;

// The log file: each accepted packet's time and values as one line, appended.
class CsvLog : public QObject
{
    Q_OBJECT
public:
    CsvLog(FileStore &files, DiagnosticSink &log, QObject *parent = nullptr);

    // Where the lines go; empty for nowhere.
    void setLogFile(const QString &path);
    const QString &logFileName() const { return m_logFileName; }

    void append(const Reading &reading);

signals:
    void logFileNotWritten(const QString &reason);

private:
    FileStore &m_files;
    DiagnosticSink &m_log;
    QString m_logFileName;
};

} // namespace nimbrel
