/*
 * Appends a line with each reading's time and values to the log file, and tells when writing fails
 * and when it works again.
 */
#include "gateway/CsvLog.h"

#include "gateway/GatewaySignals.h"
#include "gateway/PacketLog.h"
#include "platform/DiagnosticSink.h"
#include "platform/FileSystem.h"

#include <span>
#include <utility>

namespace nimbrel
{

CsvLog::CsvLog(FileStore &files, GatewaySignals &events, DiagnosticSink &log, QObject *parent)
    : QObject(parent), m_files(files), m_events(events), m_log(log)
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
        // Every failed append is reported, but the recovery just once, at the first append that
        // works after a failure. The flag outlives a change of path, so that append may go to
        // another file.
        m_failing = true;
        emit m_events.logFileNotWritten(reason);
        m_log.write(QStringLiteral("Log file %1 not written: %2").arg(m_logFileName, reason));
    } else if (std::exchange(m_failing, false)) {
        emit m_events.logFileWrittenAgain();
    }
}

} // namespace nimbrel
