#include "gateway/CsvLog.h"

#include "gateway/PacketLog.h"
#include "platform/DiagnosticSink.h"
#include "platform/FileSystem.h"

#include <span>

namespace nimbrel
{

CsvLog::CsvLog(FileStore &files, DiagnosticSink &log, QObject *parent)
    : QObject(parent), m_files(files), m_log(log)
{
}

void CsvLog::setLogFile(const QString &path)
{
    m_logFileName = path;
}

void CsvLog::append(const Reading &reading)
{
    if (m_logFileName.isEmpty())
        return;
    const QByteArray line =
        logFileLine(reading.receivedAt,
                    std::span<const QString>(reading.values.constData(), reading.values.size()));
    QString reason;
    if (!m_files.append(m_logFileName, line, &reason)) {
        emit logFileNotWritten(reason);
        m_log.write(QStringLiteral("Log file %1 not written: %2").arg(m_logFileName, reason));
    }
}

} // namespace nimbrel
