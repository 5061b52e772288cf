#pragma once

#include "gateway/GatewayEvents.h"
#include "gateway/GatewaySignals.h"
#include "platform/CredentialStore.h"
#include "platform/DiagnosticSink.h"
#include "platform/FileSystem.h"
#include "platform/SerialPort.h"
#include "platform/TcpClient.h"
#include "platform/Timer.h"
#include "settings/DeviceConfiguration.h"
#include "settings/Setting.h"
#include "settings/SettingsEvents.h"
#include "settings/SettingsFiles.h"
#include "settings/VariableSlots.h"
#include "uplink/FormPost.h"
#include "uplink/ParseUrl.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nimbrel
{

class CsvLog;
class DeviceCycle;
class Framer;
class Delivery;
class SettingsFiles;
class Uplink;

// The platform parts the gateway runs on. A part left empty is the real one.
struct GatewayParts {
    std::unique_ptr<SerialPort> serialPort;
    // A fresh connection for each post.
    std::function<std::unique_ptr<TcpClient>()> makeSocket;
    std::unique_ptr<Timer> timer1;      // the minute tick
    std::unique_ptr<Timer> timer2;      // the device's response time-out
    std::unique_ptr<Timer> retryTimer;  // the wait before a post goes out again
    std::unique_ptr<Timer> replyTimer;  // how long a post may wait for its status line
    std::unique_ptr<Timer> reopenTimer; // the wait before a lost device is tried again
    std::unique_ptr<FileStore> files;
    std::unique_ptr<CredentialStore> store;
    // Stamps readings and log file lines; the local time by default.
    std::function<QDateTime()> clock;
};

// How a program runs the gateway.
struct GatewayOptions {
    // One packet request, at Start; no minute brings another, whatever Interval says.
    bool oneReading = false;
    // A device that does not open at Start (missing, busy, not permitted) is waited for,
    // as a lost one is, rather than refusing Start.
    bool waitForDevice = false;
};

// The feed password as a program without a window is given it.
struct GivenPassword {
    enum class Kind {
        None,       // no source but the settings file
        File,       // password, from a file named on the command line
        Credential, // password, from the service manager's credential
        Store,      // the credential store's answer
    };
    Kind kind = Kind::None;
    QString password;
    StoredPassword stored; // Store
};

// How a reload of the settings files ended.
struct ReloadOutcome {
    bool applied = false;
    // Not applied: why, as the status says it ("device.ini is damaged: …").
    QString reason;
};

struct GatewayInternals;

// The gateway as one unit: the device cycle, the framer, the CSV log, the uplink and the settings
// files, wired together once. Front ends give it the settings' texts and turn its signals into
// words.
class Gateway : public GatewaySignals
{
    Q_OBJECT
public:
    // settings is asked for a setting's text at the moment of use; directory holds
    // nimbrel.ini and device.ini.
    Gateway(GatewayParts parts, SettingsAccess &settings, const QString &directory,
            const QString &serviceHost, QObject *parent = nullptr);
    ~Gateway() override;

    // The commands.
    void start();
    void stop();
    // Stop, and give up the post in flight too: for a program that ends now.
    void shutDown();
    void test();
    void setLogFile(const QString &path);
    void setOptions(const GatewayOptions &options);
    // loadFeed and loaddev, in that order.
    void loadSettings();
    void loadFeed();
    void loaddev();
    void saveFeed();
    void savedev();
    // The start-up read of the credential store's entry, before the load; it waits at most
    // timeoutMs. A window hands its answer to setStoredPassword.
    StoredPassword readStoredPassword(int timeoutMs);
    void setStoredPassword(const StoredPassword &stored);
    // A program without a window: the load takes the password from where it was given,
    // never asking the store for it and never reporting the store.
    void usePassword(const GivenPassword &given);
    // Reads nimbrel.ini and device.ini again, with the password as given, into settings of
    // their own, and takes them only when both files are there, whole, and would start;
    // otherwise nothing changes. A changed port or speed reopens the device, Interval counts
    // from the next minute tick, the rest is used at the next post; the post in flight goes on.
    ReloadOutcome reloadSettings(const GivenPassword &password);
    // The operator typed in the Feed password box.
    void feedPasswordEdited();
    // The variable slots, as the Variable setup window stores them.
    void setVariableSlots(const VariableSlots &slotTable);

    bool running() const;
    // What the gateway has done: counts, the last reading and outcome, the device's state.
    const Statistics &statistics() const { return m_statistics; }
    // No post in flight, waiting for its turn or for a retry.
    bool deliveryIdle() const;
    // A save handed the password to the credential store, which has not answered yet.
    bool passwordWritePending() const;
    const VariableSlots &variableSlots() const { return m_slotTable; }
    // The enabled slots' names in slot order, each followed by ", ".
    QString variableSummary() const { return nimbrel::variableSummary(m_slotTable); }

protected:
    // The diagnostic lines are built only once debugMessage has had a listener.
    void connectNotify(const QMetaMethod &signal) override;

private:
    // Tests look at the inner parts through it; front ends never do.
    friend struct GatewayInternals;

    void post(const HttpPost &post, const Reading &reading, bool test);
    void countStatistics();
    void onOutcome(const Reading &reading, LastOutcome outcome);
    void announce();
    void takeFeedSettings();

    QString m_serviceHost;
    // Every part's diagnostic lines; declared before the parts, so that it outlives them.
    DiagnosticSink m_log;
    std::unique_ptr<SerialPort> m_serialPort;
    std::unique_ptr<Timer> m_timer1;
    std::unique_ptr<Timer> m_timer2;
    std::unique_ptr<Timer> m_retryTimer;
    std::unique_ptr<Timer> m_replyTimer;
    std::unique_ptr<Timer> m_reopenTimer;
    std::unique_ptr<FileStore> m_files;
    std::unique_ptr<CredentialStore> m_store;
    std::unique_ptr<TcpClient> m_socket;

    SettingsAccess &m_settings;
    VariableSlots m_slotTable{};
    int m_settingsListener = -1;
    FeedConfiguration m_feed;
    // The Backend Location as it now reads, and as Start or Test last took it.
    BackendAddress m_parsedBackend;
    BackendAddress m_backend;
    FormBuilder m_form;
    std::unique_ptr<Uplink> m_uplink;
    std::unique_ptr<Delivery> m_delivery;
    std::unique_ptr<Framer> m_framer;
    std::unique_ptr<CsvLog> m_csvLog;
    std::unique_ptr<DeviceCycle> m_cycle;
    std::unique_ptr<SettingsFiles> m_settingsFiles;

    std::function<QDateTime()> m_clock;
    GatewayOptions m_options;
    Statistics m_statistics;
    // When the request being answered went out, for the time to its status line.
    std::optional<std::chrono::steady_clock::time_point> m_postStartedAt;
};

// Reads the Backend Location setting as an address.
BackendAddress parseURL(const SettingsAccess &settings);

} // namespace nimbrel
