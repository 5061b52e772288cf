#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>

// Starts one of the developer tools and waits for the first line it prints, so that a test
// knows the device path or port before it goes on.
inline std::unique_ptr<QProcess> startTool(const QString &name, const QStringList &args,
                                           QByteArray *firstLine)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(NIMBREL_TOOLS_DIR "/") + name, args);
    if (!process->waitForStarted(5000))
        return nullptr;
    QDeadlineTimer deadline(5000);
    while (!process->canReadLine() && !deadline.hasExpired() &&
           process->state() == QProcess::Running)
        process->waitForReadyRead(100);
    if (!process->canReadLine())
        return nullptr;
    *firstLine = process->readLine().trimmed();
    return process;
}

// Ends a tool the way a parent does and expects it to leave cleanly.
inline bool stopTool(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        process.waitForFinished(5000);
    }
    return process.state() == QProcess::NotRunning &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
