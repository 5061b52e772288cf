#pragma once

#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "settings/Setting.h"
#include "platform/CredentialStore.h"
#include "platform/SaveFileDialog.h"
#include "platform/SerialPort.h"
#include "platform/SerialPortList.h"
#include "platform/TcpClient.h"
#include "platform/Timer.h"
#include "ui/VariableSetupDialog.h"
#include "ui/DebugWindow.h"
#include "ui/HelpWindow.h"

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

class AcquisitionCycle;
class SettingsFiles;
class Uplink;

// The answer of the start-up read of the feed password's store entry.
struct StoredPassword {
    CredentialStore::ReadStatus status = CredentialStore::ReadStatus::NotFound;
    QString text;
    QString reason;
};

// Reads the feed password's entry, waiting at most timeoutMs in a local event loop. Only for
// start-up, before the main window exists, so that no handler runs inside the wait.
StoredPassword readStoredPasswordAtStartup(CredentialStore &store, int timeoutMs);

// What the main window is built from. Every part left empty is the real one; tests put in
// their own (a save-file dialog double, a socket that trusts a test CA, a settings folder).
struct MainWindowParts {
    // Where nimbrel.ini and device.ini live; empty means the executable's directory.
    QString settingsDirectory;
    std::unique_ptr<SerialPort> serialPort;
    std::unique_ptr<TcpClient> socket;
    std::unique_ptr<Timer> timer1;
    std::unique_ptr<Timer> timer2;
    std::unique_ptr<CredentialStore> store;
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
// It owns the gateway state, the components the core drives, and the other three windows.
class MainWindow : public QMainWindow, public SettingsAccess, public GatewayView
{
    Q_OBJECT
public:
    // Builds every control, then loads the settings files; focus is on Start.
    explicit MainWindow(MainWindowParts parts = {});
    ~MainWindow() override;

    // SettingsAccess: the boxes' texts as they are now.
    QString setting(Setting setting) const override;
    void setSetting(Setting setting, const QString &text) override;

    // GatewayView
    void debugMessage(const QString &info) override;
    void setStatus(const QString &text) override;
    void setStartButton(const QString &caption, bool enabled) override;
    bool debugWindowVisible() const override;
    void showDebugWindow() override;

    // The menu and button commands.
    void logFileCommand();
    void showHelpWindow();
    void showVariableSetup();
    void exitProgram();

    GatewayState &state() { return m_state; }
    AcquisitionCycle &cycle() { return *m_cycle; }
    Uplink &uplink() { return *m_uplink; }
    SettingsFiles &settingsFiles() { return *m_files; }
    QLineEdit *box(Setting setting) const { return m_boxes[int(setting)]; }
    QLabel *statusArea() const { return m_statusarea; }
    QLabel *variableSummaryLabel() const { return m_label15; }
    // Null while the window does not exist.
    DebugWindow *debugWindow() const { return m_debugWindow; }
    HelpWindow *helpWindow() const { return m_helpWindow; }
    VariableSetupDialog *variableSetup() const { return m_variableSetup; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void setTabOrders();
    void makeComponents(MainWindowParts &parts);
    void load();

    // The components, declared before what drives them so that they outlive it.
    std::unique_ptr<SerialPort> m_serialPort; // MSComm1
    std::unique_ptr<TcpClient> m_socket;      // Winsock
    std::unique_ptr<Timer> m_timer1;
    std::unique_ptr<Timer> m_timer2;
    std::unique_ptr<CredentialStore> m_store;
    std::unique_ptr<SaveFileDialog> m_commonDialog1;
    std::function<void()> m_endProgram;

    GatewayState m_state;
    std::unique_ptr<Uplink> m_uplink;
    std::unique_ptr<AcquisitionCycle> m_cycle;
    std::unique_ptr<SettingsFiles> m_files;

    std::array<QLineEdit *, kSettingCount> m_boxes{};
    QPushButton *m_command1 = nullptr;
    QLabel *m_label15 = nullptr;
    QLabel *m_statusarea = nullptr;

    QPointer<DebugWindow> m_debugWindow;
    QPointer<HelpWindow> m_helpWindow;
    QPointer<VariableSetupDialog> m_variableSetup;
};

} // namespace nimbrel
