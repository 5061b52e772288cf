#pragma once

// One run of a service program under test. What it writes is kept whole.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

class ServiceProcess
{
public:
    static constexpr int kWaitMs = 15000;

    // With errorFile, standard error goes there (appended), as a unit's would.
    ServiceProcess(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, const QString &errorFile = {})
        : m_errorFile(errorFile)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        if (!errorFile.isEmpty())
            m_process.setStandardErrorFile(errorFile, QIODevice::Append);
        m_process.start();
        m_clock.start();
    }
    ~ServiceProcess()
    {
        // Asked to stop first: a killed service leaves its device's lock file in the
        // system's lock folder for good.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    bool started() { return m_process.waitForStarted(kWaitMs); }
    qint64 elapsed() const { return m_clock.elapsed(); }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    QByteArray errors()
    {
        if (!m_errorFile.isEmpty()) {
            QFile file(m_errorFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }
    QByteArray everything() { return output() + errors(); }

    // Waits until standard error holds text, or the program has ended without it.
    bool waitForText(const QByteArray &text, int timeoutMs = kWaitMs)
    {
        (void)QTest::qWaitFor(
            [&] { return errors().contains(text) || m_process.state() == QProcess::NotRunning; },
            timeoutMs);
        return errors().contains(text);
    }
    // The exit status, or -1 when the program still runs or did not end by itself. The
    // event loop runs meanwhile, so the tools' output keeps coming in.
    int waitForExit(int timeoutMs = kWaitMs)
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; },
                             timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    QString m_errorFile;
    QByteArray m_errors;
    QByteArray m_output;
};
