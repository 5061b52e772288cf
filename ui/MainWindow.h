#pragma once

#include "gateway/Gateway.h"
#include "platform/InstanceLock.h"
#include "platform/SaveFileDialog.h"
#include "platform/SerialPortList.h"
#include "settings/Setting.h"
#include "settings/SettingsFiles.h"
#include "ui/DebugWindow.h"
#include "ui/HelpWindow.h"
#include "ui/ReadingsModel.h"
#include "ui/ReadingsWindow.h"
#include "ui/VariableSetupDialog.h"

#include <QMainWindow>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nimbrel
{

class StatusReporter;

// What the main window is built from. Every part left empty is the real one; tests put in
// their own (a save-file dialog double, a socket that trusts a test CA, a settings folder).
struct MainWindowParts {
    // Where nimbrel.ini and device.ini live; empty means the executable's directory when
    // this user may write there, else the user's configuration folder.
    QString settingsDirectory;
    // The gateway's platform parts.
    GatewayParts gateway;
    // Made once, with the main window as the dialog's parent.
    std::function<std::unique_ptr<SaveFileDialog>(QWidget *parent)> saveDialog;
    // The serial ports offered in the COM port box.
    std::function<std::vector<SerialPortEntry>()> serialPorts;
    // Ends the program at once, with every window, running nothing more.
    std::function<void()> endProgram;
    // Given to the settings before the load, when the store was read at start-up.
    std::optional<StoredPassword> storedPassword;
};

// The main window: its boxes are the eleven settings, its buttons and menus the commands.
// It owns the gateway unit and the other windows, and puts the gateway's events into words.
class MainWindow : public QMainWindow, public SettingsAccess
{
    Q_OBJECT
public:
    // Builds every control, then loads the settings files; focus is on Start.
    explicit MainWindow(MainWindowParts parts = {});
    ~MainWindow() override;

    // SettingsAccess: the boxes' texts as they are now.
    QString setting(Setting setting) const override;
    void setSetting(Setting setting, const QString &text) override;

    // The diagnostic log: info and CR LF go on top while the Debug window is shown.
    void debugMessage(const QString &info);
    void setStatus(const QString &text);
    void setStartButton(const QString &caption, bool enabled);
    bool debugWindowVisible() const;

    // The menu and button commands.
    void showDebugWindow();
    void showReadingsWindow();
    void testCommand();
    void logFileCommand();
    void showHelpWindow();
    void showVariableSetup();
    void exitProgram();

    // Another program runs from the same settings folder: this window neither starts nor
    // saves.
    bool lockedOut() const { return !m_lockedOutText.isEmpty(); }
    Gateway &gateway() { return *m_gateway; }
    QLineEdit *box(Setting setting) const { return m_boxes[int(setting)]; }
    QLabel *statusArea() const { return m_statusLabel; }
    QLabel *variableSummaryLabel() const { return m_variablesLabel; }
    // Null while the window does not exist.
    DebugWindow *debugWindow() const { return m_debugWindow; }
    HelpWindow *helpWindow() const { return m_helpWindow; }
    ReadingsWindow *readingsWindow() const { return m_readingsWindow; }
    ReadingsModel &readings() { return m_readings; }
    VariableSetupDialog *variableSetup() const { return m_variableSetup; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void setTabOrders();
    void makeComponents(MainWindowParts &parts);
    void listenToGateway();
    void feedReadings();
    void load();

    void lockOut(const QString &text);
    // Ends the program at once, unless a save's password is still with the store: then
    // once the store has it, or at the next Exit. False while it waits.
    bool endProgram();
    void saveFeedCommand();
    void savedevCommand();

    std::unique_ptr<InstanceLock> m_instanceLock;
    QString m_lockedOutText;
    std::unique_ptr<SaveFileDialog> m_saveDialog;
    std::function<void()> m_endProgram;
    bool m_endingOnceStored = false;
    std::unique_ptr<Gateway> m_gateway;
    std::unique_ptr<StatusReporter> m_statusReporter;
    // The readings since the program started; the window shows them when it is open.
    ReadingsModel m_readings;

    std::array<QLineEdit *, kSettingCount> m_boxes{};
    QPushButton *m_startButton = nullptr;
    QLabel *m_variablesLabel = nullptr;
    QLabel *m_statusLabel = nullptr;

    QPointer<DebugWindow> m_debugWindow;
    QPointer<HelpWindow> m_helpWindow;
    QPointer<ReadingsWindow> m_readingsWindow;
    QPointer<VariableSetupDialog> m_variableSetup;
    // What the Variable setup window edits; handed to the gateway at its OK.
    VariableSlots m_editedSlots{};
};

} // namespace nimbrel
