/*
 * Gives the UI tests a main window with controlled surroundings, simulated typing, and control
 * over helper programs run as separate processes. TestWindow fills in whichever parts a test did
 * not supply and then builds the window from them. ToolProcess gathers a program's standard output
 * in one growing buffer, which the line searches scan from its start each time.
 */
#include "tests/ui/UiTestSupport.h"

#include "platform/KeychainStore.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace nimbrel::test
{

void saveScreenshot(QWidget *window, const QString &name)
{
    const QString dir = QStringLiteral(NIMBREL_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Takes one scripted answer per showing. An empty queue and an empty answer both count as
// cancelled and leave m_fileName as it was.
void ScriptedSaveDialog::showSave()
{
    ++showings;
    if (answers.empty())
        return; // cancelled
    const std::optional<QString> answer = answers.front();
    answers.pop_front();
    if (answer)
        m_fileName = *answer;
}

TestWindow::TestWindow(MainWindowParts parts)
{
    if (parts.settingsDirectory.isEmpty())
        parts.settingsDirectory = dir.path();
    // The window owns the dialog, while saveDialog only points at the latest one made. The lambdas
    // capture this, so the TestWindow must stay at its address.
    if (!parts.saveDialog)
        parts.saveDialog = [this](QWidget *) {
            auto dialog = std::make_unique<ScriptedSaveDialog>();
            saveDialog = dialog.get();
            return dialog;
        };
    if (!parts.serialPorts)
        parts.serialPorts = [] { return std::vector<SerialPortEntry>(); };
    // Read as the program does at start-up, from the test's private keyring.
    if (!parts.gateway.store)
        parts.gateway.store = std::make_unique<KeychainStore>();
    // Must follow the store default above, because it reads through that store, and come before
    // parts is moved from.
    if (!parts.storedPassword)
        parts.storedPassword = readStoredPasswordAtStartup(*parts.gateway.store, 5000);
    if (!parts.endProgram)
        parts.endProgram = [this] { ++endProgramCalls; };
    window = std::make_unique<MainWindow>(std::move(parts));
}

void typeInto(QWidget *box, const QString &text)
{
    box->setFocus();
    if (auto *edit = qobject_cast<QLineEdit *>(box))
        edit->selectAll();
    // Typing an empty text would send no keys, so Delete removes the selected text instead.
    if (text.isEmpty())
        QTest::keyClick(box, Qt::Key_Delete);
    else
        QTest::keyClicks(box, text);
}

void processDeferredDeletes()
{
    // processEvents() alone does not run deleteLater() requests made at the same event loop level,
    // so they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

ToolProcess::~ToolProcess()
{
    // Asks the program to end and forces it only after three seconds.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

bool ToolProcess::start(const QString &tool, const QStringList &arguments)
{
    return startProgram(QStringLiteral(NIMBREL_TOOLS_DIR) + QLatin1Char('/') + tool, arguments);
}

bool ToolProcess::startProgram(const QString &program, const QStringList &arguments)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setProgram(program);
    m_process->setArguments(arguments);
    m_process->start();
    if (!m_process->waitForStarted(5000)) {
        m_error = m_process->errorString();
        return false;
    }
    return true;
}

bool ToolProcess::killHard()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return false;
    m_process->kill();
    return m_process->waitForFinished(5000);
}

void ToolProcess::take()
{
    if (m_process)
        m_output += m_process->readAllStandardOutput();
}

QByteArray ToolProcess::output()
{
    take();
    return m_output;
}

// Needs a started process. It also finds lines that arrived before the call, and returns the rest
// of the first match, trimmed: prefix "port:" and line "port: 4001" give "4001".
std::optional<QString> ToolProcess::waitForLine(const QString &prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        take();
        for (const QByteArray &line : m_output.split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            if (text.startsWith(prefix))
                return text.mid(prefix.size()).trimmed();
        }
        if (deadline.hasExpired() || m_process->state() == QProcess::NotRunning)
            return std::nullopt;
        // Waits in short steps so that the test's own events keep being handled.
        m_process->waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
}

int ToolProcess::countLines(const QString &prefix)
{
    take();
    int count = 0;
    // Lines are not trimmed here, unlike in waitForLine(), so an indented line does not count.
    for (const QByteArray &line : m_output.split('\n'))
        if (QString::fromUtf8(line).startsWith(prefix))
            ++count;
    return count;
}

} // namespace nimbrel::test
