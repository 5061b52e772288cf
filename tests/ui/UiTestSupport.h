#pragma once

#include "platform/SaveFileDialog.h"
#include "ui/MainWindow.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <optional>

class QWidget;

namespace nimbrel::test
{

// Saves a picture of the window into the build tree, for a reviewer to look at.
void saveScreenshot(QWidget *window, const QString &name);

// The save-file dialog, answering as a test tells it: a path is chosen, nullopt cancels.
// Like the real one it keeps the last chosen name and leaves it alone on cancel.
class ScriptedSaveDialog : public SaveFileDialog
{
public:
    void showSave() override;
    QString fileName() const override { return m_fileName; }

    std::deque<std::optional<QString>> answers;
    int showings = 0;

private:
    QString m_fileName;
};

// A main window whose settings live in a folder of the test's own, whose save-file dialog
// is scripted and whose end of the program is only counted.
struct TestWindow {
    explicit TestWindow(MainWindowParts parts = {});

    QTemporaryDir dir;
    ScriptedSaveDialog *saveDialog = nullptr;
    int endProgramCalls = 0;
    std::unique_ptr<MainWindow> window;

    MainWindow &operator*() { return *window; }
    MainWindow *operator->() { return window.get(); }
};

// Replaces a box's text as the operator would: select everything, then type.
void typeInto(QWidget *box, const QString &text);
// Lets windows closed with WA_DeleteOnClose go.
void processDeferredDeletes();

// A developer tool from the build tree, started and followed through its output lines.
class ToolProcess
{
public:
    ToolProcess() = default;
    ~ToolProcess();

    bool start(const QString &tool, const QStringList &arguments);
    // Any program, by its path.
    bool startProgram(const QString &program, const QStringList &arguments);
    // Ends it with SIGKILL, as a crash would; true once it has gone.
    bool killHard();
    // Waits for a line that begins with prefix and gives the rest of it.
    std::optional<QString> waitForLine(const QString &prefix, int timeoutMs = 10000);
    // Everything printed so far.
    QByteArray output();
    // How many lines of output begin with prefix.
    int countLines(const QString &prefix);
    QString errorString() const { return m_error; }

private:
    void take();

    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QString m_error;
};

} // namespace nimbrel::test
