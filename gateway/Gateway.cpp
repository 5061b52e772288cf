/*
 * Builds the gateway from its parts, joins them up and keeps the running statistics. A packet the
 * framer accepts is announced first, then handed to the delivery as an HTTP post and appended to
 * the CSV log. Settings reach the parts as typed copies, read anew by a change listener, while the
 * address posts go to is a separate copy taken at certain moments, Start among them. Signals from
 * the cycle, framer, uplink and delivery update one shared record, which is announced after its
 * changes. A reload is tried on scratch tables and reaches the live ones when nothing in it was
 * refused.
 */
#include "gateway/Gateway.h"

#include "gateway/Conversions.h"
#include "gateway/CsvLog.h"
#include "gateway/Delivery.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "platform/FileSystem.h"
#include "platform/KeychainStore.h"
#include "platform/QtSerialPort.h"
#include "platform/QtTimer.h"
#include "platform/SocketTcpClient.h"
#include "settings/SettingsFiles.h"
#include "settings/SettingsWording.h"
#include "uplink/FormPost.h"
#include "uplink/Uplink.h"

#include <QMetaMethod>

namespace nimbrel
{

namespace
{

// Takes over a part handed in by the caller, or builds the platform's own when the pointer is
// null. Real is default-constructed, and not at all when a part was given, so a substitute port or
// store leaves the real one untouched.
template <typename T, typename Real> std::unique_ptr<T> orReal(std::unique_ptr<T> part)
{
    return part ? std::move(part) : std::make_unique<Real>();
}

// A reload calls this twice, once for the scratch settings files and once for the live ones, so
// both are given the same password.
void givePassword(SettingsFiles &files, const GivenPassword &given)
{
    using Kind = GivenPassword::Kind;
    using Status = CredentialStore::ReadStatus;
    switch (given.kind) {
    case Kind::File:
    case Kind::Credential:
        files.passwordFromElsewhere(given.password);
        break;
    case Kind::Store:
        // A password found in the store goes the same way as one from a file. NotFound alone keeps
        // its status and reason; the remaining statuses are passed on as no password at all.
        if (given.stored.status == Status::Found)
            files.passwordFromElsewhere(given.stored.text);
        else if (given.stored.status == Status::NotFound)
            files.setStoredPassword(given.stored.status, given.stored.text, given.stored.reason);
        else
            files.passwordFromElsewhere(std::nullopt);
        break;
    case Kind::None:
        files.passwordFromElsewhere(std::nullopt);
        break;
    }
}

// The first device setting that Start would refuse, in Start's words; empty when none.
QString startRefusalOf(const DeviceConfiguration &config, bool oneReading)
{
    // Generic because the settings hold different value types but share text and reason. The text
    // is quoted as typed, so the user sees what was refused and not a converted value.
    const auto refused = [](Setting setting, const auto &taken) {
        return QStringLiteral("%1 \"%2\" %3").arg(settingLabel(setting), taken.text, taken.reason);
    };
    if (!config.comPort.value)
        return refused(Setting::ComPort, config.comPort);
    if (!config.portSpeed.value)
        return refused(Setting::PortSpeed, config.portSpeed);
    // With one reading there is no repeat, so an invalid Interval must not block the reload; the
    // cycle ignores it in that mode too.
    if (!oneReading && !config.intervalMinutes.value)
        return refused(Setting::Interval, config.intervalMinutes);
    if (!config.timeOutMs.value)
        return refused(Setting::TimeOut, config.timeOutMs);
    if (!config.trigger.value)
        return refused(Setting::Trigger, config.trigger);
    if (!config.endOfData.value)
        return refused(Setting::EndOfData, config.endOfData);
    return {};
}

} // namespace

Gateway::Gateway(GatewayParts parts, SettingsAccess &settings, const QString &directory,
                 const QString &serviceHost, QObject *parent)
    : GatewaySignals(parent), m_settings(settings)
{
    // Queued connections copy signal arguments by meta type, so these are registered before
    // anything can be connected to the gateway's signals.
    qRegisterMetaType<nimbrel::StartRefusal>();
    qRegisterMetaType<nimbrel::Reading>();
    qRegisterMetaType<nimbrel::PostFailure>();
    qRegisterMetaType<nimbrel::Statistics>();
    qRegisterMetaType<nimbrel::LastOutcome>();

    m_serialPort = orReal<SerialPort, QtSerialPort>(std::move(parts.serialPort));
    // The socket comes from a factory, not as a finished object like the other parts; an empty
    // factory means the real client.
    m_socket = parts.makeSocket ? parts.makeSocket() : std::make_unique<SocketTcpClient>();
    m_timer1 = orReal<Timer, QtTimer>(std::move(parts.timer1));
    m_timer2 = orReal<Timer, QtTimer>(std::move(parts.timer2));
    m_retryTimer = orReal<Timer, QtTimer>(std::move(parts.retryTimer));
    m_replyTimer = orReal<Timer, QtTimer>(std::move(parts.replyTimer));
    m_reopenTimer = orReal<Timer, QtTimer>(std::move(parts.reopenTimer));
    m_files = orReal<FileStore, LocalFileStore>(std::move(parts.files));
    m_store = orReal<CredentialStore, KeychainStore>(std::move(parts.store));

    m_serialPort->setObjectName(QStringLiteral("MSComm1"));
    m_socket->setObjectName(QStringLiteral("Winsock"));
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer2->setObjectName(QStringLiteral("Timer2"));

    // Neither timer ticks before the first Start: Timer2 is on, but with no interval.
    m_timer1->setInterval(0);
    m_timer1->setEnabled(false);
    m_timer2->setInterval(0);
    m_timer2->setEnabled(true);

    m_serviceHost = serviceHost;
    // The order matters: each object is given references to those made before it, the uplink to
    // the delivery and the framer to the cycle.
    m_uplink = std::make_unique<Uplink>(*m_socket, m_log);
    m_delivery = std::make_unique<Delivery>(*m_uplink, *m_retryTimer, *m_replyTimer, *this, m_log);
    m_framer = std::make_unique<Framer>(m_slotTable, *this, m_log);
    m_csvLog = std::make_unique<CsvLog>(*m_files, *this, m_log);
    m_cycle = std::make_unique<DeviceCycle>(*m_serialPort, *m_timer1, *m_timer2, *m_reopenTimer,
                                            *m_framer, *this, m_log);
    // The settings are read as typed values once per change, not at each use.
    m_cycle->setDeviceConfiguration(readDeviceConfiguration(settings));
    takeFeedSettings();
    // The listener hears of later changes only, which is why both configurations are read once by
    // hand just above. It captures this, so the destructor has to remove it.
    m_settingsListener = settings.addChangeListener([this](Setting setting) {
        if (isDeviceSetting(setting))
            m_cycle->setDeviceConfiguration(readDeviceConfiguration(m_settings));
        else
            takeFeedSettings();
    });
    // One clock stamps both the readings in the framer and the outcomes in onOutcome, so their
    // times can be compared, also when a caller supplies its own.
    m_clock = parts.clock ? parts.clock : [] { return QDateTime::currentDateTimeUtc(); };
    m_framer->setClock(m_clock);
    connect(&m_log, &DiagnosticSink::written, this, &Gateway::debugMessage);

    m_settingsFiles =
        std::make_unique<SettingsFiles>(settings, m_slotTable, *m_store, *m_files, directory);
    SettingsFiles *files = m_settingsFiles.get();
    // The settings files keep their own signal: they also serve without a gateway.
    connect(files, &SettingsFiles::debugMessage, &m_log, &DiagnosticSink::write);
    connect(files, &SettingsFiles::saved, this, &Gateway::settingsSaved);
    connect(files, &SettingsFiles::notSaved, this, &Gateway::settingsNotSaved);
    connect(files, &SettingsFiles::loadProblem, this, &Gateway::settingsDamaged);
    connect(files, &SettingsFiles::fileNotFound, this, &Gateway::settingsFileNotFound);
    connect(files, &SettingsFiles::passwordReadLate, this, &Gateway::passwordReadLate);
    connect(files, &SettingsFiles::passwordStored, this, &Gateway::passwordStored);
    connect(files, &SettingsFiles::passwordNotStored, this, &Gateway::passwordNotStored);

    // The uplink is below the gateway and does not know its signals.
    connect(m_uplink.get(), &Uplink::postSent, this, &Gateway::postSent);
    // Fixes the address for the run: editing the Backend Location afterwards changes
    // m_parsedBackend, not where this run's readings go. A test post and a reload while running
    // also take the parsed address over.
    connect(this, &Gateway::starting, this, [this] {
        m_backend = m_parsedBackend;
        m_delivery->startRun();
    });
    // Refused after its checks (the port would not open): no run began, and a post still
    // in flight from the last one must not be sent again as if one had.
    connect(this, &Gateway::startRefused, this,
            [this] { m_delivery->dropWaiting(DropCause::Stopped); });
    // Called after the connections above because Qt runs slots in the order they were connected:
    // on a refused Start the waiting posts are dropped before the statistics are updated and
    // announced.
    countStatistics();

    // Once everyone has heard of a reading, it goes to the service, then into the log file.
    m_framer->addReadingListener([this](const Reading &reading) {
        // Sign-in, path and password are looked up at each reading, so an edit applies from the
        // next one on, unlike the address in m_backend.
        const FeedFields feed{m_feed.memberSignIn, m_feed.feedPath, m_feed.feedPassword};
        // The masked copy is only for the diagnostic log: not built while no one reads it.
        post(m_form.createHTTPpost(reading, feed, m_backend.path, m_serviceHost, m_log.listening()),
             reading, false);
    });
    m_framer->addReadingListener([this](const Reading &reading) { m_csvLog->append(reading); });
}

// Called once, from the constructor, since a second call would count each event twice. The lambdas
// capture s by reference; that stays valid after the return because it refers to the member
// m_statistics and not to a local.
void Gateway::countStatistics()
{
    Statistics &s = m_statistics;
    // Each event updates the record and announces it.
    const auto after = [this](auto *sender, auto signal, auto update) {
        // The update receives all the signal's arguments, so its parameters must match them in
        // full. That is why halted is wrapped for startRefused but passed as it is for stopped.
        connect(sender, signal, this, [this, update](auto &&...args) {
            update(args...);
            announce();
        });
    };
    // The outcome is the array index, so the packets array needs a place for each PacketOutcome
    // used here.
    const auto packet = [&s](PacketOutcome outcome) { ++s.packets[size_t(outcome)]; };
    // Only the two since-start counts go back to zero; the other totals run on across Starts.
    after(this, &Gateway::starting, [&s] {
        s.savedSinceStart = 0;
        s.notPostedSinceStart = 0;
    });
    after(this, &Gateway::started, [this, &s](const QString &) {
        s.running = true;
        s.deviceOpen = true;
        s.intervalSeconds = m_cycle->intervalMinutes() * 60;
    });
    const auto halted = [&s] {
        s.running = false;
        s.deviceOpen = false;
    };
    after(this, &Gateway::startRefused, [halted](const StartRefusal &) { halted(); });
    after(this, &Gateway::stopped, halted);
    after(this, &Gateway::deviceLost, [&s](const QString &) { s.deviceOpen = false; });
    after(this, &Gateway::waitingForDevice, [this, &s](const QString &, const QString &, qint64) {
        s.running = true;
        s.deviceOpen = false;
        // Fixed at Start already; the run only waits for its device.
        s.intervalSeconds = m_cycle->intervalMinutes() * 60;
    });
    after(this, &Gateway::deviceReopened, [&s](const QString &) {
        s.deviceOpen = true;
        ++s.deviceReopens;
    });
    after(this, &Gateway::triggerNotSent,
          [&s](const QString &, const QString &) { ++s.triggersNotSent; });
    after(this, &Gateway::packetAccepted, [packet, &s](const Reading &reading) {
        packet(PacketOutcome::Accepted);
        // Values that are not numbers do not reject the packet: three values with one that fails
        // isNumber add 1 here, and the packet still counts as accepted.
        for (const QString &value : reading.values)
            s.valuesNotNumbers += isNumber(value) ? 0 : 1;
        s.lastReading = reading;
    });
    after(this, &Gateway::packetMismatch,
          [packet](int, int) { packet(PacketOutcome::CountMismatch); });
    // The framer tells this once per overlong packet and then ignores the rest up to the
    // end-of-data byte, so the packet is counted once however many reads it takes.
    after(this, &Gateway::packetTooLong, [packet] { packet(PacketOutcome::TooLong); });
    after(this, &Gateway::deviceNotResponding, [packet] { packet(PacketOutcome::DeviceTimeout); });

    Delivery *delivery = m_delivery.get();
    // Test posts are not timed. A further sending overwrites the start, so a post sent again is
    // measured from its last sending.
    connect(m_uplink.get(), &Uplink::postSent, this, [this](bool test) {
        if (!test)
            m_postStartedAt = std::chrono::steady_clock::now();
    });
    // Connected without after, because onOutcome announces the record itself.
    connect(delivery, &Delivery::outcome, this, &Gateway::onOutcome);
    after(delivery, &Delivery::resent, [&s](const Reading &) { ++s.retries; });
    // Announces only when the count differs from the last one announced: with 2 recorded and 2
    // pending nothing is emitted, as another event has already told it.
    connect(delivery, &Delivery::pendingChanged, this, [this] {
        if (m_delivery->pendingReadings() != m_statistics.postsPending)
            announce();
    });
}

// Takes the outcome by value so that it can be stamped here. The record is complete before
// readingOutcome goes out, and statisticsChanged follows it.
void Gateway::onOutcome(const Reading &reading, LastOutcome outcome)
{
    Statistics &s = m_statistics;
    outcome.at = m_clock();
    // Every status line counts, 2xx or not.
    const bool statusLine = outcome.kind == LastOutcome::Kind::Accepted ||
                            (outcome.kind == LastOutcome::Kind::Failed &&
                             outcome.failure.kind == PostFailure::Kind::NotAccepted);
    if (statusLine && m_postStartedAt) {
        // Durations are in seconds, so 250 ms adds 0.25. The steady clock keeps a change of the
        // system time out of them.
        s.postDurations.add(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_postStartedAt)
                .count());
        // Each sending is measured at most once. An outcome without a status line leaves the start
        // in place until the next sending replaces it.
        m_postStartedAt.reset();
    }
    switch (outcome.kind) {
    case LastOutcome::Kind::Accepted:
        // After 10 accepted posts, a new Start and 2 more, savedSinceStart is 2 and postsAccepted
        // is 12.
        ++s.savedSinceStart;
        ++s.postsAccepted;
        s.lastAcceptedPostAt = outcome.at;
        break;
    case LastOutcome::Kind::NotPosted:
        ++s.notPostedSinceStart;
        ++s.notPosted[size_t(outcome.cause)];
        break;
    case LastOutcome::Kind::Failed:
        ++s.failures[size_t(failureKind(outcome.failure))];
        s.lastFailureAt = outcome.at;
        break;
    // Nothing is counted, but the outcome still becomes the last one and is announced.
    case LastOutcome::Kind::None:
        break;
    }
    s.lastOutcome = outcome;
    emit readingOutcome(reading, outcome);
    announce();
}

void Gateway::announce()
{
    // The pending count is refreshed here and nowhere else; post and the pendingChanged handler
    // compare against it to tell whether an announcement is due.
    m_statistics.postsPending = m_delivery->pendingReadings();
    emit statisticsChanged(m_statistics);
}

// Once listened to, always: Qt may call the notifications with its own lock held (a
// receiver's destructor does), so asking here whether a listener is left would deadlock.
void Gateway::connectNotify(const QMetaMethod &signal)
{
    // Turning this on also makes the masked copy of each post get built. The constructor's own
    // connection does not trigger it: there debugMessage is the receiving end, and Qt notifies the
    // sender.
    if (signal == QMetaMethod::fromSignal(&GatewaySignals::debugMessage))
        m_log.setListening(true);
}

void Gateway::post(const HttpPost &post, const Reading &reading, bool test)
{
    m_delivery->submit(post.request, post.loggedCopy, m_backend, reading, test);
    // Submitting may already have caused an announcement through the delivery's signals, so
    // another follows only if the count is still out of step.
    if (m_delivery->pendingReadings() != m_statistics.postsPending)
        announce();
}

Gateway::~Gateway()
{
    // The settings belong to the caller and may outlive the gateway; a listener left behind would
    // call into a destroyed object.
    m_settings.removeChangeListener(m_settingsListener);
}

// Leaves m_backend alone, so a run under way keeps its address.
void Gateway::takeFeedSettings()
{
    m_feed = readFeedConfiguration(m_settings);
    m_parsedBackend = parseBackendLocation(m_feed.backendLocation);
}

BackendAddress parseURL(const SettingsAccess &settings)
{
    return parseBackendLocation(settings.setting(Setting::BackendLocation));
}

void Gateway::start()
{
    m_cycle->start();
}

void Gateway::stop()
{
    m_cycle->stop();
    // What still waits at Stop is given up.
    m_delivery->dropWaiting(DropCause::Stopped);
}

void Gateway::test()
{
    // No Start is needed before a test, so the address is taken here as the settings now read.
    // Readings posted later in the same run use it too.
    m_backend = m_parsedBackend;
    post(m_form.createTestPost(m_backend.path, m_serviceHost), Reading{}, true);
}

void Gateway::setLogFile(const QString &path)
{
    m_csvLog->setLogFile(path);
    m_log.write(QStringLiteral("Saving to:") + path);
}

void Gateway::setOptions(const GatewayOptions &options)
{
    // Kept as well as passed on, because reloadSettings needs oneReading to decide whether
    // Interval must be valid.
    m_options = options;
    m_cycle->setOneReading(options.oneReading);
    m_cycle->setWaitForDevice(options.waitForDevice);
}

void Gateway::loadSettings()
{
    loadFeed();
    loaddev();
}

void Gateway::loadFeed()
{
    m_settingsFiles->loadFeed();
}

void Gateway::loaddev()
{
    m_settingsFiles->loaddev();
}

StoredPassword Gateway::readStoredPassword(int timeoutMs)
{
    return readStoredPasswordAtStartup(*m_store, timeoutMs);
}

void Gateway::setStoredPassword(const StoredPassword &stored)
{
    m_settingsFiles->setStoredPassword(stored.status, stored.text, stored.reason);
}

void Gateway::usePassword(const GivenPassword &given)
{
    givePassword(*m_settingsFiles, given);
}

// Works in two steps: everything is loaded and checked in scratch tables, and only then copied to
// the live ones. Any problem returns before the first live change, with all the reasons joined in
// one text.
ReloadOutcome Gateway::reloadSettings(const GivenPassword &password)
{
    // Read as at a first start: what a file no longer holds goes back to its start-up text.
    // The Backend Location is no file's, and stays.
    SettingsTable fresh;
    fresh.setSetting(Setting::BackendLocation, m_settings.setting(Setting::BackendLocation));
    VariableSlots freshSlots{};
    SettingsFiles files(fresh, freshSlots, *m_store, *m_files, m_settingsFiles->directory());
    QStringList problems;
    connect(&files, &SettingsFiles::fileNotFound, this,
            [&problems](SettingsFile file, const QString &path) {
                problems << settingsFileName(file) + QStringLiteral(" not found at ") + path;
            });
    connect(&files, &SettingsFiles::loadProblem, this,
            [&problems](const LoadProblem &problem, const QList<LoadProblem> &) {
                // Every damage counts here: a reload takes a file whole or not at all.
                if (problem.kind != LoadProblem::Kind::PasswordNotRead)
                    problems << loadProblemText(problem);
            });
    givePassword(files, password);
    files.loadFeed();
    files.loaddev();
    // The values are checked only when both files were read without a problem, so a missing file
    // is not reported a second time as an invalid setting.
    if (problems.isEmpty()) {
        const QString refusal = startRefusalOf(readDeviceConfiguration(fresh), m_options.oneReading);
        if (!refusal.isEmpty())
            problems << QStringLiteral("device.ini: ") + refusal;
    }
    if (!problems.isEmpty()) {
        const QString reason = problems.join(QStringLiteral("; "));
        m_log.write(QStringLiteral("Settings not reloaded: ") + reason +
                    QStringLiteral("; the running settings were kept"));
        return ReloadOutcome{false, reason};
    }

    for (int i = 0; i < kSettingCount; ++i) {
        const Setting setting = Setting(i);
        // Unchanged settings are skipped, since setting one would make the listener read the
        // configuration again for nothing. After the loop the cycle's configuration and
        // m_parsedBackend are current, which the steps below rely on.
        if (m_settings.setting(setting) != fresh.setting(setting))
            m_settings.setSetting(setting, fresh.setting(setting));
    }
    m_slotTable = freshSlots;
    // Must follow the assignment, as the framer reads this same table. The true forgets the old
    // last slot: if slot 3 was the last and none is enabled now, a packet must have 1 value, where
    // keeping slot 3 would still ask for 4.
    m_framer->takeSlots(true);
    givePassword(*m_settingsFiles, password);
    // No Start follows a reload during a run, so what the starting and started handlers would do
    // for the address and the interval is done here. When stopped, the next Start does it.
    if (m_cycle->running()) {
        m_backend = m_parsedBackend;
        m_cycle->takeReloadedSettings();
        m_statistics.intervalSeconds = m_cycle->intervalMinutes() * 60;
        announce();
    }
    m_log.write(QStringLiteral("Settings reloaded from ") + m_settingsFiles->feedFilePath() +
                QStringLiteral(" and ") + m_settingsFiles->deviceFilePath());
    return ReloadOutcome{true, {}};
}

void Gateway::feedPasswordEdited()
{
    m_settingsFiles->feedPasswordEdited();
}

void Gateway::setVariableSlots(const VariableSlots &slotTable)
{
    // The framer refers to this table, so new names show from the next packet on, but the number
    // of values it expects stays until its takeSlots is called again.
    m_slotTable = slotTable;
}

void Gateway::saveFeed()
{
    m_settingsFiles->saveFeed();
}

void Gateway::savedev()
{
    m_settingsFiles->savedev();
}

bool Gateway::running() const
{
    return m_cycle->running();
}

void Gateway::shutDown()
{
    // The cycle stops first, so that no new packet can add a post after the delivery has given up
    // its own.
    m_cycle->stop();
    m_delivery->dropAll(DropCause::Stopped);
}

bool Gateway::deliveryIdle() const
{
    return m_delivery->idle();
}

bool Gateway::passwordWritePending() const
{
    return m_settingsFiles->passwordWritePending();
}

} // namespace nimbrel
