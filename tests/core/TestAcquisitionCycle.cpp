/*
 * Runs the gateway's whole cycle against a faked serial port, faked timers and a faked socket, and
 * compares what was journalled, shown, written to the port and posted. A test starts the cycle,
 * then plays the outside world step by step: it fires timer1 for a minute gone by, sends the
 * device's bytes and answers as the server. No real time passes, so a timer acts when a test fires
 * it and the order of the steps is the test's own. Each test builds its own Rig and shares nothing
 * with the others; the log file tests write real files in a temporary directory.
 */
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "tests/support/EventJournal.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/GatewayRecorder.h"
#include "uplink/FormPost.h"
#include "uplink/Uplink.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

const QString kService = QStringLiteral("service.test");

// The cycle with every part faked; the test is the device, the timers and the server.
struct Rig {
    // Fills in settings with which start succeeds, so that a test spoils or changes just what it
    // is about. Slots 0 and 1 are enabled, which makes a packet of exactly two values the one that
    // fits; the time-out of 2.5 s shows up as 2500 ms, and the end of data, 13, is the CR that
    // answer() sends.
    Rig()
    {
        settings.setSetting(Setting::BackendLocation, QStringLiteral("http://backend.test/in"));
        settings.setSetting(Setting::MemberSignIn, QStringLiteral("lab user"));
        settings.setSetting(Setting::FeedPath, QStringLiteral("site/t1"));
        settings.setSetting(Setting::FeedPassword, QString());
        settings.setSetting(Setting::ComPort, QStringLiteral("3"));
        settings.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
        settings.setSetting(Setting::Interval, QStringLiteral("1"));
        settings.setSetting(Setting::TimeOut, QStringLiteral("2.5"));
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        settings.setSetting(Setting::Delimiter, QStringLiteral(","));
        settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
        enable(0, QStringLiteral("temp"));
        enable(1, QStringLiteral("rh"));
        // The time stands still, so the log file tests can compare whole lines; the zone's 3600 s
        // appear there as +01:00.
        framer.setClock(
            [] { return QDateTime(QDate(2026, 12, 22), QTime(10, 15, 0), QTimeZone(3600)); });
        view.attach(g.gateway);
        // The timers as a fresh part has them, so that what the cycle does to them shows.
        timer2.setEnabled(false);
        // Comes last, so that nothing the set-up above journalled gets into a test's expected
        // list.
        journal.clear();
    }

    // Writes straight into the gateway's slot table. The flag has to be the number 1, as no other
    // number and no text enables a slot. The tests call it before start(), after which they look
    // at lastVar.
    void enable(int slot, const QString &name)
    {
        state.slotTable[slot].varUsed = VarFlag::fromNumber(1);
        state.slotTable[slot].varName = name;
    }
    void set(Setting setting, const QString &text) { settings.setSetting(setting, text); }
    // Starts the cycle and forgets what the start itself journalled and showed, so that later
    // lists hold just what the test caused. The port's written bytes are not cleared: the trigger
    // sent at the start stays in triggers(), so one more request makes two.
    void startClean()
    {
        cycle.start();
        journal.clear();
        view.messages.clear();
        view.statuses.clear();
    }
    // The device answers with a packet and then the end-of-data byte, one byte per read,
    // and the backend takes what is posted.
    void answer(const QByteArray &packet)
    {
        // The CR is the end of data while that setting is 13. In a test that sets another code it
        // arrives as plain data.
        port.deviceSends(packet + '\r');
        serverTakes();
    }
    // The backend accepts every post under way, and those that wait their turn after it.
    void serverTakes()
    {
        // Closing one connection can begin the next waiting post, so the state is asked again
        // after each round. With no post under way the loop does nothing, which lets answer()
        // serve for packets that are not posted too.
        while (g.uplink.inFlight()) {
            socket.serverAccepts();
            socket.serverSends("HTTP/1.0 200 OK\r\n\r\n");
            socket.serverCloses();
        }
    }
    QList<QByteArray> triggers() const { return port.written; }

    // The journal stands before g and the view, which are given its address: members are built in
    // this order and destroyed in reverse, so it outlives both. The references further down name
    // parts of g and therefore have to follow it.
    EventJournal journal;
    FakeGateway g{&journal, QString(), kService};
    SettingsTable &settings = g.settings;
    GatewayInternals::View &state = g.state;
    FakeSerialPort &port = g.port;
    FakeTimer &timer1 = g.timer1;
    FakeTimer &timer2 = g.timer2;
    FakeTcpClient &socket = g.socket;
    FakeTimer &retryTimer = g.retryTimer;
    FakeTimer &reopenTimer = g.reopenTimer;
    GatewayRecorder view{&journal};
    Gateway &gateway = g.gateway;
    Uplink &uplink() { return g.uplink; }
    DeviceCycle &cycle = g.cycle;
    Framer &framer = g.framer;
    CsvLog &csvLog = g.csvLog;
};

// Picks out what was done to the serial port, in order, so that a test can check those steps
// without fixing the timers' and messages' places among them.
QStringList portEntries(const QStringList &entries)
{
    return entries.filter(QRegularExpression(QStringLiteral("^port ")));
}

} // namespace

// Qt Test runs each private slot as a test; a slot whose name ends in _data fills the table for
// the one it is named after, which runs once per row and fetches the columns by name. A new test
// has to be declared here as a private slot, or it is not run.
class TestAcquisitionCycle : public QObject
{
    Q_OBJECT
private slots:
    void startOrderOfEffects();
    void startClosesAnOpenPort();
    void startRefusesSettings_data();
    void startRefusesSettings();
    void startRefusedByPort_data();
    void startRefusedByPort();
    void intervals_data();
    void intervals();
    void editsTakeEffectAtTheNextRequest();
    void tickSkipsInvalidRequest_data();
    void tickSkipsInvalidRequest();
    void triggerNotSent();
    void tickWhileStoppedDoesNothing();
    void timeOut();
    void packetEndSwitchesTimeOutOff();
    void mismatch();
    void stopWhileRunning();
    void stopWhileStopped();
    void workedExample2ThroughTheCycle();
    void reads_data();
    void reads();
    void slotsAndLastVar();
    void lastVarKeptWhenNoSlotEnabled();
    void testCommandWhileStopped();
    void testCommandWhileRunning();
    void testWaitingAtStopStillGoes();
    void testCutsOffAPostStillConnecting();
    void testWaitingGoesBeforeAReadingNotBegun();
    void readingDuringTestAfterACutOff_data();
    void readingDuringTestAfterACutOff();
    void twoPacketsBeforeTheFirstConnection();
    void countRaisedAtAcceptanceWhateverTheBackendSays();
    void newerReadingDuringALingeringRefusal();
    void noRetryAfterStop_data();
    void noRetryAfterStop();
    void deviceLostAndBack();
    void lostDeviceStaysInViewBesideTheCounts();
    void lostDeviceReopenedOnItsOwn();
    void waitsForTheDeviceAtStart();
    void reloadWhileWaitingForTheDevice();
    void boundedBuffer();
    void endOfDataNotACode();
    void logFile();
    void logFileFailureStillPosts();
    void logFileLineStartsOnItsOwn_data();
    void logFileLineStartsOnItsOwn();
};

// Fixes the full order of a start: the button is disabled first, the port is set up and opened
// before timer1 runs, and the first request goes out at once, not after the first minute.
void TestAcquisitionCycle::startOrderOfEffects()
{
    Rig rig;
    // Six bytes without an end. Start has to drop them, or the first answer would be glued to them
    // and counted as the wrong packet.
    rig.framer.processbyte("12.3,4"); // the start of a packet from before
    rig.journal.clear();
    rig.cycle.start();
    // An exact list, so an added, lost or swapped step fails. Output 21 is the trigger code 33 in
    // hexadecimal. timer2 goes off before it gets its 2500 ms and goes on again, so the time-out
    // is counted afresh for this request.
    QCOMPARE(rig.journal.entries(), (QStringList{
                                        "button Logging... disabled",
                                        "port commPort 3",
                                        "port speed 9600",
                                        "port open",
                                        "timer1 interval 60000",
                                        "timer1 on",
                                        "debug Started",
                                        "port output 21",
                                        "timer2 off",
                                        "timer2 interval 2500",
                                        "timer2 on",
                                        "debug Requesting packet",
                                    }));
    QVERIFY(rig.cycle.running());
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 0);
    QCOMPARE(rig.state.minuteCount, 0);
    QCOMPARE(rig.state.dataBuffer, QByteArray());
    QCOMPARE(rig.state.intervalMinutes, 1);
    // The index of the last enabled slot, not a count: with slots 0 and 1 enabled it is 1, and two
    // values are expected.
    QCOMPARE(rig.state.lastVar, std::optional<int>(1));
    QCOMPARE(rig.state.backend.host, QStringLiteral("backend.test"));
    // The log has the newest line on top, so its order is the reverse of the journal's.
    QCOMPARE(rig.view.log(), QStringLiteral("Requesting packet\r\nStarted\r\n"));
    QVERIFY(rig.view.statuses.isEmpty());
}

// A start during a run does not open the port a second time over the first: it closes it before
// the port is named again, and ends with it open.
void TestAcquisitionCycle::startClosesAnOpenPort()
{
    Rig rig;
    rig.startClean();
    rig.cycle.start();
    QCOMPARE(portEntries(rig.journal.entries()).mid(0, 2),
             (QStringList{"port close", "port commPort 3"}));
    QVERIFY(rig.port.portOpen());
}

// Each row spoils one setting and gives the status the operator sees and the beginning of the log
// line. The status states the rule for the setting, while the log line also quotes the text that
// broke it.
void TestAcquisitionCycle::startRefusesSettings_data()
{
    QTest::addColumn<int>("setting");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");

    // The setting travels through the table as an int, and the test casts it back.
    auto row = [](const char *name, Setting s, const QString &text, const QString &status,
                  const QString &detail) {
        QTest::newRow(name) << int(s) << text << status << detail;
    };
    // This detail stops at the colon: what follows is the reason, which the row leaves open. That
    // is why the test compares beginnings.
    row("COM port blank", Setting::ComPort, " ",
        "Not started: COM port must be a port number or device name",
        "Start refused: COM port \" \" is not usable: ");
    row("Port Speed blank", Setting::PortSpeed, " ",
        "Not started: Port Speed must be a whole baud rate above 0",
        "Start refused: Port Speed \" \" is not a whole baud rate above 0");
    row("Port Speed with line settings", Setting::PortSpeed, "9600,e,7,1",
        "Not started: Port Speed must be a whole baud rate above 0",
        "Start refused: Port Speed \"9600,e,7,1\" is not a whole baud rate above 0");
    row("Interval negative", Setting::Interval, "-1",
        "Not started: Interval (minutes) must be a whole number, 0 or more",
        "Start refused: Interval (minutes) \"-1\" is not a whole number of minutes");
    row("Interval blank", Setting::Interval, " ",
        "Not started: Interval (minutes) must be a whole number, 0 or more",
        "Start refused: Interval (minutes) \" \" is not a whole number of minutes");
    row("Time Out zero", Setting::TimeOut, "0",
        "Not started: Time Out (s) must be a number of seconds above 0",
        "Start refused: Time Out (s) \"0\" is not above 0 (whole milliseconds)");
    // The time-out must fit an int once in milliseconds: 2147484 s would be 2147484000 ms, above
    // 2147483647, so 2147483 whole seconds are the most.
    row("Time Out too long", Setting::TimeOut, "2147484",
        "Not started: Time Out (s) must be a number of seconds above 0",
        "Start refused: Time Out (s) \"2147484\" is longer than 2147483 seconds");
    row("Time Out not a number", Setting::TimeOut, "5s",
        "Not started: Time Out (s) must be a number of seconds above 0",
        "Start refused: Time Out (s) \"5s\" is not a number of seconds");
    row("Trigger above 255", Setting::Trigger, "256",
        "Not started: Trigger Character must be a code from 0 to 255",
        "Start refused: Trigger Character \"256\" is not a code from 0 to 255");
    row("Trigger a character", Setting::Trigger, "!",
        "Not started: Trigger Character must be a code from 0 to 255",
        "Start refused: Trigger Character \"!\" is not a code from 0 to 255");
    // The text is the CR itself, not its code: the setting wants the number 13.
    row("End of data a character", Setting::EndOfData, "\r",
        "Not started: End of data character must be a code from 0 to 255",
        "Start refused: End of data character \"\r\" is not a code from 0 to 255");
}

// A setting that cannot be converted stops Start before the port is touched.
void TestAcquisitionCycle::startRefusesSettings()
{
    QFETCH(int, setting);
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(QString, detail);

    Rig rig;
    // The Rig's other settings are good, so the refusal can come from this one alone.
    rig.set(Setting(setting), text);
    rig.cycle.start();
    QVERIFY(!rig.cycle.running());
    QVERIFY(portEntries(rig.journal.entries()).isEmpty());
    QVERIFY(!rig.port.portOpen());
    QVERIFY(!rig.timer1.enabled());
    QVERIFY(!rig.timer2.enabled());
    // The button is back as it was, so the operator can put the text right and press it again.
    QCOMPARE(rig.view.buttonCaption, QStringLiteral("Start"));
    QVERIFY(rig.view.buttonEnabled);
    QCOMPARE(rig.view.statuses, QStringList{status});
    // One message means neither a "Started" nor a second complaint beside the refusal.
    QCOMPARE(rig.view.messages.size(), 1);
    QVERIFY2(rig.view.messages[0].startsWith(detail), qPrintable(rig.view.messages[0]));
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 0);
}

// The port can refuse at three steps: when it is named, when it takes the speed and when it opens.
// From the second step on the texts use the device's name, /dev/fake3, and the log line adds the
// COM port setting in brackets so that the two can be matched.
void TestAcquisitionCycle::startRefusedByPort_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("port name") << "commPort"
                               << "Not started: cannot use COM port 3: No such port"
                               << "Start refused: cannot use COM port \"3\": No such port";
    QTest::newRow("line settings")
        << "settings"
        << "Not started: /dev/fake3 refused 9600,n,8,1: Invalid argument"
        << "Start refused: /dev/fake3 refused 9600,n,8,1: Invalid argument (COM port \"3\")";
    QTest::newRow("open") << "open"
                          << "Not started: cannot open /dev/fake3: Permission denied"
                          << "Start refused: cannot open /dev/fake3: Permission denied (COM port "
                             "\"3\")";
    // Here the reason names the device itself, so it stands alone; "cannot open /dev/fake3:"
    // before it would say the name twice.
    QTest::newRow("open, the reason naming the device")
        << "open naming"
        << "Not started: /dev/fake3 is busy"
        << "Start refused: /dev/fake3 is busy (COM port \"3\")";
}

void TestAcquisitionCycle::startRefusedByPort()
{
    QFETCH(QString, step);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    Rig rig;
    rig.port.commPort = QStringLiteral("3");
    if (step == u"commPort")
        rig.port.failCommPort = QStringLiteral("No such port");
    else if (step == u"settings")
        rig.port.failSpeed = QStringLiteral("Invalid argument");
    else if (step == u"open")
        rig.port.failOpen = QStringLiteral("Permission denied");
    else
        rig.port.failOpen = QStringLiteral("/dev/fake3 is busy");
    rig.cycle.start();
    // Wherever the port refused, the outcome is the same: no half-started run is left, with the
    // port closed, both timers off and no trigger written.
    QVERIFY(!rig.cycle.running());
    QVERIFY(!rig.port.portOpen());
    QVERIFY(!rig.timer1.enabled());
    QVERIFY(!rig.timer2.enabled());
    QVERIFY(rig.port.written.isEmpty());
    QCOMPARE(rig.view.buttonCaption, QStringLiteral("Start"));
    QVERIFY(rig.view.buttonEnabled);
    QCOMPARE(rig.view.statuses, QStringList{status});
    QCOMPARE(rig.view.messages, QStringList{detail});
}

// ticks counts the minutes after the start, and requests includes the one made at the start. With
// interval 3 and 7 ticks the requests come at 0, 3 and 6, which makes 3, and the seventh tick
// leaves minuteCount at 1. Where the ticks end on a request, minuteCount is back at 0.
void TestAcquisitionCycle::intervals_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("minuteCount");
    // With 0 the ticks are still counted, so minuteCount reaches 5, but no count brings a second
    // request.
    QTest::newRow("0: at Start only") << "0" << 5 << 1 << 5;
    QTest::newRow("1: every tick") << "1" << 4 << 5 << 0;
    QTest::newRow("3: every third tick") << "3" << 7 << 3 << 1;
    QTest::newRow("10 repeats") << "10" << 20 << 3 << 0;
    QTest::newRow("60: hourly") << "60" << 59 << 1 << 59;
    QTest::newRow("blank before the number") << " 2" << 4 << 3 << 0;
}

void TestAcquisitionCycle::intervals()
{
    QFETCH(QString, interval);
    QFETCH(int, ticks);
    QFETCH(int, requests);
    QFETCH(int, minuteCount);
    Rig rig;
    rig.set(Setting::Interval, interval);
    rig.cycle.start();
    // fire() gives false for a timer that is off, so the check also shows that timer1 stays on
    // through the whole run.
    for (int i = 0; i < ticks; ++i)
        QVERIFY(rig.timer1.fire());
    QCOMPARE(rig.triggers().size(), requests);
    QCOMPARE(rig.state.minuteCount, minuteCount);
    // The requests are counted twice, by the bytes written and by the log, so neither can go
    // without the other.
    QCOMPARE(rig.view.messages.count(QStringLiteral("Requesting packet")), requests);
}

// Shows which settings are read when. Trigger and Time Out are read at each request, so their new
// texts count at the next tick; Interval and COM port stay as the start took them until the cycle
// is started again.
void TestAcquisitionCycle::editsTakeEffectAtTheNextRequest()
{
    Rig rig;
    rig.startClean();
    // The beginning of a packet that never ends: the next request has to drop it, so that the new
    // answer starts clean.
    rig.port.deviceSends("12");
    rig.set(Setting::Trigger, QStringLiteral("0"));
    // A comma serves as the decimal sign too: "0,3" becomes 300 ms in the list below.
    rig.set(Setting::TimeOut, QStringLiteral("0,3"));
    rig.set(Setting::Interval, QStringLiteral("5"));
    rig.set(Setting::ComPort, QStringLiteral("4"));
    // One tick is enough because the run still has Interval 1; had the edit to 5 counted already,
    // no request would go out here.
    rig.timer1.fire();
    QCOMPARE(rig.journal.entries(),
             (QStringList{"port output 00", "timer2 off", "timer2 interval 300", "timer2 on",
                          "debug Requesting packet"}));
    QVERIFY(rig.state.dataBuffer.isEmpty());
    QCOMPARE(rig.state.intervalMinutes, 1);
    QCOMPARE(rig.port.commPort, QStringLiteral("3"));
}

// The two rows are the two settings that are read anew at each request, and so can go bad in the
// middle of a run.
void TestAcquisitionCycle::tickSkipsInvalidRequest_data()
{
    QTest::addColumn<int>("setting");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("trigger") << int(Setting::Trigger) << "x"
                             << "Request skipped: Trigger Character must be a code from 0 to 255"
                             << "Packet request skipped: Trigger Character \"x\" is not a code "
                                "from 0 to 255";
    QTest::newRow("time-out") << int(Setting::TimeOut) << " "
                              << "Request skipped: Time Out (s) must be a number of seconds above 0"
                              << "Packet request skipped: Time Out (s) \" \" is not a number of "
                                 "seconds";
}

// A request whose settings went bad is skipped and said; the cycle goes on and the next
// request, with the text put right, goes out on time.
void TestAcquisitionCycle::tickSkipsInvalidRequest()
{
    QFETCH(int, setting);
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    Rig rig;
    rig.startClean();
    // Kept so that the same setting can be put right further down, whichever the row spoils.
    const QString good = rig.settings.setting(Setting(setting));
    rig.port.deviceSends("1,");
    rig.set(Setting(setting), text);
    rig.timer1.fire();
    QCOMPARE(rig.view.statuses, QStringList{status});
    QCOMPARE(rig.view.messages, QStringList{detail});
    // The one trigger is the start's own, which startClean leaves in the list.
    QCOMPARE(rig.triggers().size(), 1);
    QVERIFY(rig.cycle.running());
    // The skipped request has used up its interval: the count starts over, and the next try comes
    // a full interval later, not at once.
    QCOMPARE(rig.state.minuteCount, 0);
    // A request that goes out empties the buffer; a skipped one leaves the bytes, as the device
    // was not asked for anything new.
    QCOMPARE(rig.state.dataBuffer, QByteArray("1,"));
    rig.set(Setting(setting), good);
    rig.timer1.fire();
    QCOMPARE(rig.triggers().size(), 2);
}

// A trigger that cannot be written costs one request, not the run. No answer can be expected, so
// timer2 stays off and no time-out is reported on top; the next tick tries again by itself.
void TestAcquisitionCycle::triggerNotSent()
{
    Rig rig;
    // Set before the start, so it is the start's own request that fails.
    rig.port.failOutput = QStringLiteral("Input/output error");
    rig.cycle.start();
    QVERIFY(rig.cycle.running());
    QCOMPARE(rig.view.statuses,
             QStringList{"Trigger not sent: cannot send to /dev/fake3: Input/output error"});
    QCOMPARE(rig.view.messages, (QStringList{"Started", "Packet request failed: cannot send to "
                                                        "/dev/fake3: Input/output error"}));
    QVERIFY(!rig.timer2.enabled());
    rig.port.failOutput.clear();
    rig.timer1.fire();
    // The failed write left no entry, so the list has just the second try: code 33, which is "!".
    QCOMPARE(rig.triggers(), QList<QByteArray>{"!"});
    QVERIFY(rig.timer2.enabled());
}

void TestAcquisitionCycle::tickWhileStoppedDoesNothing()
{
    Rig rig;
    rig.cycle.start();
    rig.gateway.stop();
    rig.journal.clear();
    // Called directly, because timer1 is off after the stop and firing it would not get this far.
    // It stands for a tick that still arrives late.
    rig.cycle.minuteTick();
    QVERIFY(rig.journal.entries().isEmpty());
    QVERIFY(!rig.port.portOpen());
}

// A device that falls silent in mid-packet: the part received is dropped and the operator told,
// while the run and its minute timer go on.
void TestAcquisitionCycle::timeOut()
{
    Rig rig;
    rig.startClean();
    rig.port.deviceSends("27.8,");
    QVERIFY(rig.timer2.fire());
    QCOMPARE(rig.journal.entries(), (QStringList{"timer2 off", "status Device not responding",
                                                 "debug Time out, device not responding"}));
    QVERIFY(rig.state.dataBuffer.isEmpty());
    QVERIFY(rig.cycle.running());
    QVERIFY(rig.timer1.enabled());
    // timer2 is off by now, so one unanswered request is reported once.
    QVERIFY(!rig.timer2.fire());
    // Late bytes start a new packet; the next request comes on time.
    rig.port.deviceSends("28.9");
    QCOMPARE(rig.state.dataBuffer, QByteArray("28.9"));
    rig.timer1.fire();
    QCOMPARE(rig.triggers().size(), 2);
    QVERIFY(rig.timer2.enabled());
}

// The end of data switches timer2 off; otherwise a request that was answered would be reported as
// not responding once its 2.5 s were over.
void TestAcquisitionCycle::packetEndSwitchesTimeOutOff()
{
    Rig rig;
    rig.startClean();
    rig.answer("27.8,28.9");
    QVERIFY(!rig.timer2.enabled());
    QVERIFY(!rig.timer2.fire());
    QCOMPARE(rig.view.statuses, QStringList{"Total saved: 1"});
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 1);
    QCOMPARE(rig.socket.connects.size(), 1);
}

// Three values against two slots. The packet is shown in the log as it came, but it is neither
// posted nor counted, and the buffer is emptied so that it does not spoil the next one. The
// time-out goes off as well: the device did answer.
void TestAcquisitionCycle::mismatch()
{
    Rig rig;
    rig.startClean();
    rig.answer("1,2,3");
    QVERIFY(!rig.timer2.enabled());
    QCOMPARE(rig.view.statuses, QStringList{"Data packet does not match variables defined."});
    QCOMPARE(rig.view.messages, QStringList{"1,2,3"});
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 0);
    QVERIFY(rig.socket.connects.isEmpty());
    QVERIFY(rig.state.dataBuffer.isEmpty());
}

void TestAcquisitionCycle::stopWhileRunning()
{
    Rig rig;
    rig.startClean();
    rig.answer("1,2");
    // An unfinished packet at the moment of the stop, which must not be there for the next run to
    // continue.
    rig.port.deviceSends("3,");
    rig.journal.clear();
    rig.gateway.stop();
    // The timers go off before the port is closed, and the button changes last, after the rest is
    // done.
    QCOMPARE(rig.journal.entries(), (QStringList{"timer1 off", "timer2 off", "port close",
                                                 "debug Stopped", "button Start enabled"}));
    QVERIFY(!rig.cycle.running());
    QVERIFY(rig.state.dataBuffer.isEmpty());
    // The stop leaves the count and lastVar alone, so the run's total can still be read
    // afterwards.
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 1);
    QCOMPARE(rig.state.lastVar, std::optional<int>(1));
}

// A stop without a run goes through the same steps except for closing the port, which is not open,
// and may be repeated.
void TestAcquisitionCycle::stopWhileStopped()
{
    Rig rig;
    rig.gateway.stop();
    rig.gateway.stop();
    QCOMPARE(rig.journal.entries(),
             (QStringList{"timer1 off", "timer2 off", "debug Stopped", "button Start enabled",
                          "timer1 off", "timer2 off", "debug Stopped", "button Start enabled"}));
}

void TestAcquisitionCycle::workedExample2ThroughTheCycle()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("27.8,45.0\r");
    rig.socket.serverAccepts();
    // A blank becomes + and the slash %2F in the form's encoding. The body is 60 bytes long, which
    // is the Content-Length checked below; a changed name or value needs that number changed too.
    const QByteArray body = "user=lab+user&feed=site%2Ft1&feedpassword=&temp=27.8&rh=45.0";
    QCOMPARE(rig.socket.sent.size(), 1);
    QVERIFY(rig.socket.sent[0].startsWith("POST /in HTTP/1.0\r\n"));
    QVERIFY(rig.socket.sent[0].contains("\r\nHost: service.test\r\nContent-Length: 60\r\n"));
    QVERIFY(rig.socket.sent[0].endsWith("\r\nConnection: Keep -Alive\r\n\r\n" + body));
    QCOMPARE(rig.socket.connects[0].host, QStringLiteral("backend.test"));
    // The Backend Location names no port, so the one for HTTP is used.
    QCOMPARE(rig.socket.connects[0].port, 80);
    // The log shows the request as sent except that kPasswordMask stands after feedpassword=. It
    // is the newest entry and therefore comes first, above the packet it was made from.
    QCOMPARE(rig.view.log(),
             QString::fromLatin1(rig.socket.sent[0])
                     .replace(QStringLiteral("feedpassword="),
                              QStringLiteral("feedpassword=") + QLatin1String(kPasswordMask)) +
                 QStringLiteral("\r\n27.8,45.0\r\nRequesting packet\r\nStarted\r\n"));
}

// Reads as the receive event hands them over, several bytes at a time.
void TestAcquisitionCycle::reads_data()
{
    // The bytes are grouped in ways a port may deliver them, as a packet's end can fall anywhere
    // in a read. buffer is what has to be left over at the end, and posts is the number of
    // connections made.
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("posted"); // the values of the last post, empty for none
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("posts");

    using L = QList<QByteArray>;
    QTest::newRow("empty read") << L{""} << QStringList{} << QByteArray() << QString() << 0;
    QTest::newRow("two reads then CR") << L{"27.8,", "28.9", "\r"} << QStringList{"27.8", "28.9"}
                                       << QByteArray() << "Total saved: 1" << 1;
    QTest::newRow("whole answer in one read")
        << L{"27.8,28.9\r"} << QStringList{"27.8", "28.9"} << QByteArray() << "Total saved: 1" << 1;
    // The status is looked at after the server has taken the post, so the count is the last word
    // here, whatever the empty packet brought before it.
    QTest::newRow("a second CR is an empty packet")
        << L{"27.8,28.9\r", "\r"} << QStringList{"27.8", "28.9"} << QByteArray() << "Total saved: 1"
        << 1;
    // The bytes after the CR are not lost with the packet it ends: they wait in the buffer as the
    // start of the next.
    QTest::newRow("bytes after the end begin the next packet")
        << L{"1,2", "\r27.9,29.0"} << QStringList{"1", "2"} << QByteArray("27.9,29.0")
        << "Total saved: 1" << 1;
    // Both packets are posted, the second after the first; the values compared are the second's,
    // and the "5" is left waiting for its end.
    QTest::newRow("two packets in one read")
        << L{"1,2\r3,4\r5"} << QStringList{"3", "4"} << QByteArray("5") << "Total saved: 2" << 2;
    QTest::newRow("end with nothing before")
        << L{"\r"} << QStringList{} << QByteArray()
        << "Data packet does not match variables defined." << 0;
    // A value may be empty and still counts: ",5" splits into two values and fits the two slots.
    QTest::newRow("empty value") << L{",5", "\r"} << QStringList{"", "5"} << QByteArray()
                                 << "Total saved: 1" << 1;
    // Blanks after the delimiter belong to the value and are posted with it.
    QTest::newRow("leading space kept") << L{"27.8, 28.9", "\r"} << QStringList{"27.8", " 28.9"}
                                        << QByteArray() << "Total saved: 1" << 1;
}

void TestAcquisitionCycle::reads()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, posted);
    QFETCH(QByteArray, buffer);
    QFETCH(QString, status);
    QFETCH(int, posts);
    Rig rig;
    rig.startClean();
    for (const QByteArray &read : reads)
        rig.framer.processbyte(read);
    rig.serverTakes();
    QCOMPARE(rig.state.dataBuffer, buffer);
    QCOMPARE(rig.view.status(), status);
    QCOMPARE(rig.socket.connects.size(), posts);
    if (!posted.isEmpty()) {
        // The first three places of a post are the user, the feed and the password, so slot 0 has
        // place 3 and slot 1 has place 4.
        QCOMPARE(rig.state.postValue[3], posted[0]);
        QCOMPARE(rig.state.postValue[4], posted[1]);
    }
    // A read without bytes must leave no trace at all, not even a timer touched or a line logged.
    if (reads == QList<QByteArray>{""})
        QVERIFY(rig.journal.entries().isEmpty());
}

// The number of values follows from the last enabled slot, not from how many are enabled. With
// slot 2 alone enabled a packet needs three values, and those of the disabled slots before it are
// posted too, under whatever names they have.
void TestAcquisitionCycle::slotsAndLastVar()
{
    Rig rig;
    rig.state.slotTable = {};
    rig.state.slotTable[0].varName = QStringLiteral("off0");
    rig.enable(2, QStringLiteral("third"));
    // Two flags that look set but do not enable: the number 2 and the word "yes". If either
    // counted, lastVar would be 3 or 4.
    rig.state.slotTable[3].varUsed = VarFlag::fromNumber(2);
    rig.state.slotTable[4].varUsed = VarFlag::fromText(QStringLiteral("yes"));
    rig.cycle.start();
    QCOMPARE(rig.state.lastVar, std::optional<int>(2));
    rig.answer("1,2");
    QCOMPARE(rig.view.status(), QStringLiteral("Data packet does not match variables defined."));
    rig.answer("1,2,3");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));
    QCOMPARE(rig.state.postName[3], QStringLiteral("off0"));
    QCOMPARE(rig.state.postName[4], QString());
    QCOMPARE(rig.state.postName[5], QStringLiteral("third"));
    rig.socket.serverAccepts();
    // Slot 0 is off but has a name, so its value goes out as off0; slot 1 has none, and its value
    // goes out with an empty name.
    QVERIFY(rig.socket.sent[0].endsWith("&feedpassword=&off0=1&=2&third=3"));

    // No slot ever enabled: lastVar stays unset and one value makes a packet.
    Rig none;
    none.state.slotTable = {};
    none.cycle.start();
    QVERIFY(!none.state.lastVar.has_value());
    none.answer("42");
    QCOMPARE(none.view.status(), QStringLiteral("Total saved: 1"));
    none.socket.serverAccepts();
    QVERIFY(none.socket.sent[0].endsWith("&feedpassword=&=42"));
}

// A start that finds no enabled slot has nothing to set lastVar from and leaves the index of the
// run before, here 3. This differs from a gateway that never had a slot enabled, where it stays
// unset.
void TestAcquisitionCycle::lastVarKeptWhenNoSlotEnabled()
{
    Rig rig;
    rig.enable(3, QStringLiteral("d"));
    rig.cycle.start();
    rig.gateway.stop();
    rig.state.slotTable = {};
    rig.cycle.start();
    QCOMPARE(rig.state.lastVar, std::optional<int>(3));
}

// Test concerns the backend alone: it makes its connection without a run and without touching the
// serial port.
void TestAcquisitionCycle::testCommandWhileStopped()
{
    Rig rig;
    rig.gateway.test();
    QVERIFY(portEntries(rig.journal.entries()).isEmpty());
    QCOMPARE(rig.socket.connects.size(), 1);
    QVERIFY(!rig.cycle.running());
}

// Test reads the Backend Location when it is called, so an address typed during a run is tried at
// once. The packet that comes after the edit is posted to the new address as well, without a new
// start.
void TestAcquisitionCycle::testCommandWhileRunning()
{
    Rig rig;
    rig.cycle.start();
    rig.set(Setting::BackendLocation, QStringLiteral("other.test:8080/t"));
    rig.gateway.test();
    QCOMPARE(rig.socket.connects.last().host, QStringLiteral("other.test"));
    QVERIFY(rig.cycle.running());
    // The packet's post waits for the Test's to end, then goes to the same address.
    rig.port.deviceSends("1,2\r");
    QCOMPARE(rig.socket.connects.size(), 1);
    // The packet's fields are already laid out while its post still waits for Test's to end.
    QCOMPARE(rig.state.postName[0], QStringLiteral("user"));
    rig.serverTakes();
    QCOMPARE(rig.socket.sent.size(), 2);
    QVERIFY(rig.socket.sent[0].endsWith("test=test"));
    QVERIFY(!rig.socket.sent[1].contains("test=test"));
    QVERIFY(rig.socket.sent[1].startsWith("POST /t HTTP/1.0\r\n"));
    // The port comes from the text after the host, other.test:8080.
    QCOMPARE(rig.socket.connects.last().port, 8080);
    QCOMPARE(rig.view.statuses, (QStringList{"Test post accepted: 200 OK", "Total saved: 1"}));
}

// Stop gives up readings, not the Test that waits for its turn: Test works while stopped, and
// its outcome is told.
void TestAcquisitionCycle::testWaitingAtStopStillGoes()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("1,2\r");
    // Sent already: the reading's post is not cut off, and Test waits for its end.
    rig.socket.serverAccepts();
    rig.gateway.test();
    rig.gateway.stop();
    rig.serverTakes();
    // Both requests went out in the order of their turns: the reading, which was on its
    // connection, and then Test.
    QCOMPARE(rig.socket.sent.size(), 2);
    QVERIFY(!rig.socket.sent[0].contains("test=test"));
    QVERIFY(rig.socket.sent[1].endsWith("test=test"));
    QCOMPARE(rig.view.statuses, (QStringList{"Total saved: 1", "Test post accepted: 200 OK"}));
}

// A post still connecting (an address that never answers) does not hold Test up: Test goes
// at once, and the reading, of which nothing was sent, goes after it, also past a Stop.
void TestAcquisitionCycle::testCutsOffAPostStillConnecting()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("1,2\r");
    QCOMPARE(rig.socket.connects.size(), 1);
    rig.set(Setting::BackendLocation, QStringLiteral("other.test:8080/t"));
    // The reading's connection has not been accepted yet, so not a byte of it was sent and it can
    // be put off without a risk of posting it twice.
    rig.gateway.test();
    QCOMPARE(rig.socket.connects.size(), 2);
    QCOMPARE(rig.socket.connects.last().host, QStringLiteral("other.test"));
    rig.gateway.test(); // twice: the second takes the first's place at once
    QCOMPARE(rig.socket.connects.size(), 3);
    rig.gateway.stop();
    rig.serverTakes();
    // Three connections but two requests: the two cut-off connections were never accepted, so
    // nothing went out on them.
    QCOMPARE(rig.socket.sent.size(), 2);
    QVERIFY(rig.socket.sent[0].endsWith("test=test"));
    // The reading still goes to /in, the address that was set when its packet came, although the
    // setting has changed since.
    QVERIFY(rig.socket.sent[1].startsWith("POST /in HTTP/1.0\r\n"));
    QVERIFY(rig.socket.sent[1].endsWith("&temp=1&rh=2"));
    QCOMPARE(rig.view.statuses, (QStringList{"Test post accepted: 200 OK", "Total saved: 1"}));
}

// Test waits only for a request already on its connection, not also for the reading after it.
void TestAcquisitionCycle::testWaitingGoesBeforeAReadingNotBegun()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceWrites("1,2\r");
    // From here on the first reading is on its connection and is not cut off; the second, sent
    // next, merely waits.
    rig.socket.serverAccepts();
    rig.port.deviceWrites("3,4\r");
    rig.gateway.test();
    rig.serverTakes();
    QCOMPARE(rig.socket.sent.size(), 3);
    QVERIFY(rig.socket.sent[0].endsWith("&temp=1&rh=2"));
    QVERIFY(rig.socket.sent[1].endsWith("test=test"));
    QVERIFY(rig.socket.sent[2].endsWith("&temp=3&rh=4"));
    // Three requests were accepted but two are counted: a Test is not a reading.
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 2);
}

// A reading cut off by Test stands for the one in flight: a newer reading does not replace
// it, only one that waits behind it, and the newest goes last.
void TestAcquisitionCycle::readingDuringTestAfterACutOff_data()
{
    QTest::addColumn<QByteArray>("beforeTest");
    QTest::addColumn<QByteArray>("duringTest");
    QTest::addColumn<QStringList>("posted");
    QTest::addColumn<qint64>("notPosted");
    // The cut-off reading keeps its place and the new one waits behind it, so both are posted and
    // none is lost.
    QTest::newRow("one cut off") << QByteArray("1,2\r") << QByteArray("3,4\r")
                                 << QStringList{"test=test", "&temp=1&rh=2", "&temp=3&rh=4"}
                                 << qint64(0);
    // At the Test, 1,2 is cut off and 3,4 waits behind it. Then 5,6 comes and takes the place of
    // 3,4, since one reading at a time may wait there; 3,4 is the one counted as not posted.
    QTest::newRow("one waiting behind it")
        << QByteArray("1,2\r3,4\r") << QByteArray("5,6\r")
        << QStringList{"test=test", "&temp=1&rh=2", "&temp=5&rh=6"} << qint64(1);
}

void TestAcquisitionCycle::readingDuringTestAfterACutOff()
{
    QFETCH(QByteArray, beforeTest);
    QFETCH(QByteArray, duringTest);
    QFETCH(QStringList, posted);
    QFETCH(qint64, notPosted);
    Rig rig;
    rig.cycle.start();
    rig.port.deviceWrites(beforeTest);
    QCOMPARE(rig.socket.connects.size(), 1);
    rig.gateway.test();
    rig.port.deviceWrites(duringTest);
    rig.serverTakes();
    QCOMPARE(rig.socket.sent.size(), posted.size());
    for (qsizetype i = 0; i < posted.size(); ++i)
        QVERIFY2(rig.socket.sent[i].endsWith(posted[i].toLatin1()), rig.socket.sent[i].constData());
    // The first request in the list is Test's own, which the count leaves out.
    QCOMPARE(rig.gateway.statistics().savedSinceStart, qint64(posted.size() - 1));
    QCOMPARE(rig.gateway.statistics().notPostedSinceStart, notPosted);
    // Nothing may be left waiting: each reading was either posted or counted as not posted.
    QCOMPARE(rig.gateway.statistics().postsPending, 0);
}

// One post at a time: a packet accepted while a post is under way waits for its end.
void TestAcquisitionCycle::twoPacketsBeforeTheFirstConnection()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceWrites("1,2\r3,4\r");
    QCOMPARE(rig.socket.connects.size(), 1);
    rig.serverTakes();
    QCOMPARE(rig.socket.sent.size(), 2);
    QVERIFY(rig.socket.sent[0].endsWith("&temp=1&rh=2"));
    QVERIFY(rig.socket.sent[1].endsWith("&temp=3&rh=4"));
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 2"));
}

// The count is of posts the service accepted; a refused post is not sent again and is
// counted as not posted, one that may not have arrived goes out again.
void TestAcquisitionCycle::countRaisedAtAcceptanceWhateverTheBackendSays()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("1,2\r");
    const QByteArray first = rig.socket.sent.value(0);
    // The connection was refused before anything could be accepted, so the reading is kept, the
    // count stays at 0 and a retry is set for 5 s later.
    rig.socket.connectionFails(QStringLiteral("Connection refused"));
    QCOMPARE(rig.view.status(),
             QStringLiteral("Backend not reached: Connection refused; retry in 5 s"));
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 0);
    QVERIFY(rig.retryTimer.enabled());
    QCOMPARE(rig.retryTimer.interval(), 5000);
    rig.retryTimer.fire();
    rig.serverTakes();
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));
    // The retry sends the same reading again, not a newer or an empty one.
    QCOMPARE(rig.socket.sent.last(), rig.uplink().lastRequest());
    QVERIFY(rig.socket.sent.last().endsWith("&temp=1&rh=2"));

    rig.port.deviceSends("3,4\r");
    rig.socket.serverAccepts();
    // A 401 is an answer to the post itself, so sending it again is not tried: no retry timer, and
    // the reading goes to the count of those not posted. The verdict comes with the status line,
    // before the connection closes.
    rig.socket.serverSends("HTTP/1.0 401 Unauthorized\r\n\r\n");
    QCOMPARE(rig.view.status(), QStringLiteral("Post not accepted: 401 Unauthorized"));
    QVERIFY(!rig.retryTimer.enabled());
    // The next post needs the connection to be over, so the server closes it before another packet
    // comes.
    rig.socket.serverCloses();
    rig.answer("5,6");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 2, not posted: 1"));
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 2);
    QCOMPARE(rig.gateway.statistics().notPostedSinceStart, 1);
}

// A 503 is judged at its status line; a reading that comes before the connection closes is
// newer than the one waiting to be sent again, so it goes out instead.
void TestAcquisitionCycle::newerReadingDuringALingeringRefusal()
{
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("1,2\r");
    rig.socket.serverAccepts();
    // Unlike a 401, a 503 makes the reading wait to be sent again. The connection is left open
    // here, so the newer packet arrives between the verdict and the close.
    rig.socket.serverSends("HTTP/1.0 503 Service Unavailable\r\n");
    rig.port.deviceSends("3,4\r");
    rig.socket.serverCloses();
    // With a newer reading at hand there is nothing to wait for: it goes out at the close, without
    // a retry's delay.
    QVERIFY(!rig.retryTimer.enabled());
    QCOMPARE(rig.gateway.statistics().notPostedSinceStart, 1);
    QVERIFY(rig.view.logged(QStringLiteral("Reading of ")));
    // The reading given up is logged with its names and values, once, so that it can still be
    // found although it was never posted.
    QCOMPARE(
        rig.view.messages.filter(QStringLiteral("a newer reading took its place: temp=1, rh=2"))
            .size(),
        1);
    rig.serverTakes();
    QCOMPARE(rig.socket.sent.size(), 2);
    QVERIFY(rig.socket.sent[1].endsWith("&temp=3&rh=4"));
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1, not posted: 1"));
}

// A post still under way at Stop that then fails is given up, not sent again; so is one
// whose retry was announced before Stop while its connection lingered. A post that fails
// after Stop is not sent again; nor after a Start that was refused since.
void TestAcquisitionCycle::noRetryAfterStop_data()
{
    // startRefused adds a start that fails after the stop, which must not bring the reading back
    // to life. verdictBeforeStop has the server answer 503 before the stop, so the retry is
    // already decided when the stop comes.
    QTest::addColumn<bool>("startRefused");
    QTest::addColumn<bool>("verdictBeforeStop");
    QTest::newRow("Stop") << false << false;
    QTest::newRow("Stop, then a Start refused") << true << false;
    QTest::newRow("503 before Stop, closed after it") << false << true;
}

void TestAcquisitionCycle::noRetryAfterStop()
{
    QFETCH(bool, startRefused);
    QFETCH(bool, verdictBeforeStop);
    Rig rig;
    rig.cycle.start();
    rig.port.deviceSends("1,2\r");
    if (verdictBeforeStop) {
        rig.socket.serverAccepts();
        rig.socket.serverSends("HTTP/1.0 503 Service Unavailable\r\n");
    }
    rig.gateway.stop();
    if (startRefused) {
        rig.port.failOpen = QStringLiteral("Permission denied");
        rig.cycle.start();
        QVERIFY(!rig.cycle.running());
    }
    // The post ends in the way that fits the row: a connection that was accepted is closed, one
    // still being made fails.
    if (verdictBeforeStop)
        rig.socket.serverCloses();
    else
        rig.socket.connectionFails(QStringLiteral("Connection refused"));
    QCOMPARE(rig.view.statuses.last(), QStringLiteral("Total saved: 0, not posted: 1"));
    // The words lack the "retry in 5 s" that the same failure has during a run, since there will
    // be none.
    if (!verdictBeforeStop)
        QCOMPARE(rig.view.statuses.sliced(rig.view.statuses.size() - 2).first(),
                 QStringLiteral("Backend not reached: Connection refused"));
    QVERIFY(!rig.retryTimer.enabled());
    QCOMPARE(rig.gateway.statistics().notPostedSinceStart, 1);
    // The log keeps the values of the reading that was given up, with the reason.
    QVERIFY(rig.view.messages.last().contains(
        QStringLiteral("the gateway stopped before it was accepted: temp=1, rh=2")));
}

void TestAcquisitionCycle::deviceLostAndBack()
{
    Rig rig;
    rig.startClean();
    rig.port.deviceSends("1,");
    // The loss costs the part of a packet received so far and the wait for its end, so the buffer
    // is empty and timer2 off. The run itself goes on: timer1 stays on and the button keeps saying
    // that it logs.
    rig.port.loseDevice(QStringLiteral("Input/output error"));
    QCOMPARE(rig.view.statuses, QStringList{"Serial device lost: /dev/fake3"});
    QCOMPARE(rig.view.messages, QStringList{"Lost the serial device /dev/fake3: Input/output "
                                            "error; trying to reopen it in 1 s"});
    QVERIFY(rig.cycle.running());
    QVERIFY(rig.timer1.enabled());
    QVERIFY(!rig.timer2.enabled());
    QVERIFY(rig.state.dataBuffer.isEmpty());
    QCOMPARE(rig.view.buttonCaption, QStringLiteral("Logging..."));

    rig.port.failOpen = QStringLiteral("No such file or directory");
    // A due request tries to open the port first. As that fails, the request is skipped without a
    // trigger and the wording changes from "lost" to "still lost".
    rig.timer1.fire();
    QCOMPARE(rig.view.status(), QStringLiteral("Serial device still lost: /dev/fake3"));
    QCOMPARE(rig.view.messages.last(), QStringLiteral("Packet request skipped: cannot reopen "
                                                      "/dev/fake3: No such file or directory"));
    QCOMPARE(rig.triggers().size(), 1);

    rig.port.failOpen.clear();
    rig.journal.clear();
    // This tick opens the port and then makes its request in the same go: the name and speed are
    // set again, the port opens, and the trigger follows.
    rig.timer1.fire();
    QCOMPARE(portEntries(rig.journal.entries()),
             (QStringList{"port commPort 3", "port speed 9600", "port open", "port output 21"}));
    QCOMPARE(rig.view.status(), QStringLiteral("Serial device reopened: /dev/fake3"));
    QCOMPARE(rig.triggers().size(), 2);
    // The tick did the reopening, so the timer that would have tried it has to be off.
    QVERIFY(!rig.reopenTimer.enabled());
    rig.answer("5,6");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));

    // Stopped, a loss is no news.
    rig.gateway.stop();
    rig.view.statuses.clear();
    rig.port.loseDevice(QStringLiteral("gone"));
    QVERIFY(rig.view.statuses.isEmpty());
}

// A post that ends after the device is lost (in flight, or a retry) does not put the
// counts alone in the status area: until the device is back, the loss is said beside them.
void TestAcquisitionCycle::lostDeviceStaysInViewBesideTheCounts()
{
    Rig rig;
    rig.startClean();
    rig.port.deviceSends("5,6\r");
    // Makes sure that the post is under way before the device goes; otherwise the test would not
    // cover a post that ends after the loss.
    QVERIFY(rig.uplink().inFlight());
    rig.port.loseDevice(QStringLiteral("Input/output error"));
    rig.serverTakes();
    QCOMPARE(rig.view.statuses, (QStringList{"Serial device lost: /dev/fake3",
                                             "Serial device lost: /dev/fake3; Total saved: 1"}));
    // The line carries good news too, but it is ranked by the loss.
    QCOMPARE(rig.view.severities.last(), Severity::Failure);

    // A retry that goes out while the device is still lost.
    rig.timer1.fire();
    QCOMPARE(rig.view.status(), QStringLiteral("Serial device reopened: /dev/fake3"));
    rig.port.deviceSends("7,8\r");
    rig.socket.connectionFails(QStringLiteral("Connection refused"));
    QVERIFY(rig.retryTimer.enabled());
    rig.port.loseDevice(QStringLiteral("Input/output error"));
    rig.port.failOpen = QStringLiteral("No such file or directory");
    // The failed try turns "lost" into "still lost", and it is this newer wording that the count
    // has to be joined to.
    rig.timer1.fire();
    QVERIFY(rig.retryTimer.fire());
    rig.serverTakes();
    QCOMPARE(rig.view.status(),
             QStringLiteral("Serial device still lost: /dev/fake3; Total saved: 2"));

    rig.port.failOpen.clear();
    rig.timer1.fire();
    QCOMPARE(rig.view.status(), QStringLiteral("Serial device reopened: /dev/fake3"));
    // After the return of the device the count stands alone again, as plain information.
    rig.answer("9,9");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 3"));
    QCOMPARE(rig.view.severities.last(), Severity::Info);
}

// The device is tried again after 1, 2, 4 … s up to a minute, with no packet request due,
// and its return is logged once; no request goes out until one is due.
void TestAcquisitionCycle::lostDeviceReopenedOnItsOwn()
{
    Rig rig;
    // An interval of 5 minutes keeps packet requests out of the way; the reopening here comes from
    // reopenTimer alone, as timer1 is never fired.
    rig.set(Setting::Interval, QStringLiteral("5"));
    rig.startClean();
    rig.port.loseDevice(QStringLiteral("Input/output error"));
    QVERIFY(rig.reopenTimer.enabled());
    QCOMPARE(rig.reopenTimer.interval(), 1000);
    rig.port.failOpen = QStringLiteral("No such file or directory");
    QList<int> waits;
    // Each failed try doubles the wait, and the wait noted is the one set after that try, so the
    // list begins with 2000. After 32 s the doubling would give 64, which is cut to 60.
    for (int i = 0; i < 8; ++i) {
        QVERIFY(rig.reopenTimer.fire());
        waits << rig.reopenTimer.interval();
    }
    QCOMPARE(waits, (QList<int>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // Said once; the diagnostic log has every try.
    QCOMPARE(rig.view.statuses, (QStringList{"Serial device lost: /dev/fake3",
                                             "Serial device still lost: /dev/fake3"}));
    QCOMPARE(rig.view.messages.last(), QStringLiteral("Cannot reopen /dev/fake3: No such file or "
                                                      "directory; trying again in 60 s"));

    rig.port.failOpen.clear();
    QVERIFY(rig.reopenTimer.fire());
    QVERIFY(rig.port.portOpen());
    QVERIFY(!rig.reopenTimer.enabled());
    QCOMPARE(rig.view.status(), QStringLiteral("Serial device reopened: /dev/fake3"));
    QCOMPARE(rig.view.messages.filter(QStringLiteral("Reopened ")).size(), 1);
    // The one trigger is from the start: the reopening sent none.
    QCOMPARE(rig.triggers().size(), 1);
    QVERIFY(rig.gateway.statistics().deviceOpen);
    QCOMPARE(rig.gateway.statistics().deviceReopens, 1);

    // Lost again: the waits start over from 1 s; Stop ends them.
    rig.port.loseDevice(QStringLiteral("gone"));
    QCOMPARE(rig.reopenTimer.interval(), 1000);
    rig.gateway.stop();
    QVERIFY(!rig.reopenTimer.enabled());
}

// The service's option: a device that does not open at Start is tried again as a lost one
// is, its wait said once per new wording, and the run begins with its request when it opens.
// What no device mends still refuses Start.
void TestAcquisitionCycle::waitsForTheDeviceAtStart()
{
    Rig rig;
    rig.gateway.setOptions(GatewayOptions{false, true});
    rig.port.failOpen = QStringLiteral("cannot open /dev/fake3: No such file or directory");
    rig.cycle.start();
    QVERIFY(rig.cycle.running());
    // The minutes are not counted yet: timer1 goes on with the opening, so the first interval
    // begins with the first request.
    QVERIFY(!rig.timer1.enabled());
    QCOMPARE(rig.triggers().size(), 0);
    QCOMPARE(rig.view.buttonCaption, QStringLiteral("Logging..."));
    // The reason came as "cannot open /dev/fake3: ..."; that beginning is taken off, as the text
    // already names the device.
    QCOMPARE(rig.view.statuses, QStringList{"Waiting for /dev/fake3: No such file or directory; "
                                            "trying again in 1 s"});
    QCOMPARE(rig.view.severities, QList<Severity>{Severity::Warning});
    QVERIFY(rig.gateway.statistics().running);
    QVERIFY(!rig.gateway.statistics().deviceOpen);
    // The run's Interval stands while it waits: 0 would say one reading at start only.
    QCOMPARE(rig.gateway.statistics().intervalSeconds, 60);

    // Begins with the wait set by the failed start, so this list has 1000 in front, where the lost
    // device's list begins at 2000.
    QList<int> waits{rig.reopenTimer.interval()};
    for (int i = 0; i < 8; ++i) {
        QVERIFY(rig.reopenTimer.fire());
        waits << rig.reopenTimer.interval();
    }
    QCOMPARE(waits, (QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // A minute apart the words stay the same: said once.
    QCOMPARE(rig.view.statuses.size(), 7);
    QCOMPARE(rig.view.statuses.last(), QStringLiteral("Waiting for /dev/fake3: No such file or "
                                                      "directory; trying again in 60 s"));
    QCOMPARE(rig.triggers().size(), 0);

    rig.port.failOpen.clear();
    QVERIFY(rig.reopenTimer.fire());
    QVERIFY(rig.port.portOpen());
    QVERIFY(!rig.reopenTimer.enabled());
    QVERIFY(rig.timer1.enabled());
    // The first request goes out with the opening: one trigger, with the code 33.
    QCOMPARE(rig.triggers(), QList<QByteArray>{QByteArray(1, char(33))});
    QVERIFY(rig.gateway.statistics().deviceOpen);
    // The first opening of a run is no reopening, so the counter stays at 0, unlike after a loss.
    QCOMPARE(rig.gateway.statistics().deviceReopens, 0);
    // "Started" is logged when the device opens and not for the tries before it.
    QCOMPARE(rig.view.messages.filter(QStringLiteral("Started")).size(), 1);
    rig.answer("1,2");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));

    // Stop ends the wait.
    rig.gateway.stop();
    // Another form of reason, which begins with the device's name; the text below shows it without
    // that name.
    rig.port.failOpen = QStringLiteral("/dev/fake3 is in use by another program");
    rig.port.failOpenAs = SerialPort::OpenFailure::InUse;
    rig.cycle.start();
    QCOMPARE(rig.view.status(), QStringLiteral("Waiting for /dev/fake3: in use by another "
                                               "program; trying again in 1 s"));
    QVERIFY(rig.reopenTimer.enabled());
    // The earlier wait had grown to 60 s; a new start begins again at 1 s.
    QCOMPARE(rig.reopenTimer.interval(), 1000);
    rig.gateway.stop();
    QVERIFY(!rig.reopenTimer.enabled());
    QVERIFY(!rig.cycle.running());

    // A port name no device can have is no reason to wait.
    rig.port.failCommPort = QStringLiteral("No such port");
    rig.cycle.start();
    QVERIFY(!rig.cycle.running());
    QVERIFY(!rig.reopenTimer.enabled());
    QCOMPARE(rig.view.status(), QStringLiteral("Not started: cannot use COM port 3: No such port"));
}

// Settings reloaded during that wait name another device: the wait goes on for it, from 1 s,
// and when it opens the run begins there with its request, as if it had opened at Start.
void TestAcquisitionCycle::reloadWhileWaitingForTheDevice()
{
    Rig rig;
    rig.gateway.setOptions(GatewayOptions{false, true});
    rig.port.failOpen = QStringLiteral("cannot open /dev/fake3: No such file or directory");
    rig.cycle.start();
    // One failed try brings the wait to 2 s, so that the fall back to 1 s after the reload can be
    // seen.
    QVERIFY(rig.reopenTimer.fire());
    QCOMPARE(rig.reopenTimer.interval(), 2000);

    rig.port.failOpen = QStringLiteral("cannot open /dev/fake4: No such file or directory");
    rig.settings.setSetting(Setting::ComPort, QStringLiteral("4"));
    // The new name takes effect here and not at the next try: the device is tried at once, fails,
    // and the status names /dev/fake4.
    rig.cycle.takeReloadedSettings();
    QCOMPARE(rig.view.status(), QStringLiteral("Waiting for /dev/fake4: No such file or "
                                               "directory; trying again in 1 s"));
    QCOMPARE(rig.reopenTimer.interval(), 1000);
    QVERIFY(rig.reopenTimer.enabled());
    QVERIFY(!rig.timer1.enabled());
    // Leaving a device that never opened is not a loss and must not be reported as one.
    QCOMPARE(rig.view.messages.filter(QStringLiteral("lost")).size(), 0);

    rig.port.failOpen.clear();
    rig.settings.setSetting(Setting::ComPort, QStringLiteral("5"));
    // This time the newly named device opens during the reload itself, so the run begins without
    // reopenTimer being fired.
    rig.cycle.takeReloadedSettings();
    QVERIFY(rig.port.portOpen());
    QCOMPARE(rig.port.commPort, QStringLiteral("5"));
    QVERIFY(!rig.reopenTimer.enabled());
    QVERIFY(rig.timer1.enabled());
    QCOMPARE(rig.triggers(), QList<QByteArray>{QByteArray(1, char(33))});
    QCOMPARE(rig.view.messages.filter(QStringLiteral("Started")).size(), 1);
    QVERIFY(rig.gateway.statistics().deviceOpen);
    // The opening counts as the run's first, although two other names were tried before it.
    QCOMPARE(rig.gateway.statistics().deviceReopens, 0);
    rig.answer("1,2");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));
}

// The buffer may be filled to its limit but not past it. Beyond that the packet is dropped and
// reported once, and its remaining bytes are ignored until an end of data or a new request.
void TestAcquisitionCycle::boundedBuffer()
{
    Rig rig;
    rig.startClean();
    const QByteArray chunk(1024, 'x');
    for (int i = 0; i < 64; ++i)
        rig.framer.processbyte(chunk);
    // 64 reads of 1024 bytes make 65536, exactly the limit, and nothing is reported yet.
    QCOMPARE(rig.state.dataBuffer.size(), Framer::kDataBufferLimit);
    QVERIFY(rig.view.statuses.isEmpty());
    // One byte too many drops all that was collected. The reads after it belong to the same
    // packet, so even "1,2" is thrown away, without another message.
    rig.framer.processbyte("y");
    rig.framer.processbyte(chunk);
    rig.framer.processbyte("1,2");
    QVERIFY(rig.state.dataBuffer.isEmpty());
    QCOMPARE(rig.view.statuses, QStringList{"Data packet too long, dropped"});
    QCOMPARE(rig.view.messages, QStringList{"Data packet dropped: more than 65536 bytes without an "
                                            "end of data character"});
    // Its end closes the dropped packet without a second word; the next one is whole.
    rig.framer.processbyte("\r");
    // An end is an end, also for a dropped packet: the device has finished its answer, so the
    // time-out goes off.
    QVERIFY(!rig.timer2.enabled());
    QCOMPARE(rig.view.statuses.size(), 1);
    QVERIFY(rig.socket.connects.isEmpty());
    rig.answer("1,2");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));

    // A new flood is reported again; a packet request ends the dropping too.
    for (int i = 0; i < 65; ++i)
        rig.framer.processbyte(chunk);
    QCOMPARE(rig.view.statuses.count(QStringLiteral("Data packet too long, dropped")), 2);
    rig.timer1.fire();
    rig.answer("3,4");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 2"));
}

// An End of data text that is no code ends no packet: the reads are kept, and it is said
// once for each such text.
void TestAcquisitionCycle::endOfDataNotACode()
{
    Rig rig;
    rig.startClean();
    rig.set(Setting::EndOfData, QStringLiteral("x"));
    rig.answer("1,2");
    rig.answer("3");
    const QString status = QStringLiteral("End of data character must be a code from 0 to 255");
    QCOMPARE(rig.view.statuses, QStringList{status});
    QCOMPARE(rig.view.messages, QStringList{"End of data character \"x\" is not a code from 0 to "
                                            "255: no packet ends, the reads are kept until the "
                                            "text is a code"});
    // The CRs are in the buffer as plain data, since no code says that they end a packet.
    QCOMPARE(rig.state.dataBuffer, QByteArray("1,2\r3\r"));
    // 256 is no code either, but it is a new text, so it is reported again.
    rig.set(Setting::EndOfData, QStringLiteral("256"));
    rig.port.deviceSends("\r");
    QCOMPARE(rig.view.statuses, (QStringList{status, status}));
    // 51 is the code of the digit 3. A 3 is already in the buffer and ends nothing: only the bytes
    // that come after the change are looked at.
    rig.set(Setting::EndOfData, QStringLiteral("51"));
    rig.port.deviceSends("3");
    rig.serverTakes();
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 1"));
    // The packet is what had been kept, "1,2" with its CRs and the older 3, without the 3 that
    // ended it. It splits at the one comma, so the second value has all the rest.
    QCOMPARE(rig.state.postValue[4], QStringLiteral("2\r3\r\r"));
    rig.set(Setting::EndOfData, QStringLiteral("13"));
    rig.answer("5,6");
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 2"));
}

void TestAcquisitionCycle::logFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Rig rig;
    rig.csvLog.setLogFile(dir.filePath(QStringLiteral("readings.csv")));
    // With ; between the values a packet may have commas within them, while the log file always
    // has commas between its fields.
    rig.set(Setting::Delimiter, QStringLiteral(";"));
    rig.set(Setting::FeedPassword, QStringLiteral("secret"));
    rig.cycle.start();
    // One value with a comma and one with double quotes, the two cases that need quotes in the
    // file; the quotes inside are doubled, so "45" is written as """45""".
    rig.answer("27,8;\"45\"");
    // Three values do not fit, so this packet must not appear in the file.
    rig.answer("1;2;3");
    rig.answer("28.1; 46");
    QFile file(rig.state.logFileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The whole content is compared, which also shows that no heading is written and that the
    // password set above is not in it. The blank before 46 stays and brings no quotes.
    QCOMPARE(file.readAll(), QByteArray("2026-12-22T10:15:00+01:00,\"27,8\",\"\"\"45\"\"\"\r\n"
                                        "2026-12-22T10:15:00+01:00,28.1, 46\r\n"));
    QCOMPARE(rig.view.status(), QStringLiteral("Total saved: 2"));
}

void TestAcquisitionCycle::logFileFailureStillPosts()
{
    QTemporaryDir dir;
    Rig rig;
    // The directories in this path do not exist and are not made for the log, so the file cannot
    // be opened.
    rig.csvLog.setLogFile(dir.filePath(QStringLiteral("no/such/dir/readings.csv")));
    rig.cycle.start();
    rig.answer("1,2");
    QCOMPARE(rig.socket.connects.size(), 1);
    QCOMPARE(rig.gateway.statistics().savedSinceStart, 1);
    // The file is written when the packet comes, the count when the service took it; the
    // count does not hide the file's failure.
    const QString failure = QStringLiteral("Log file not written: No such file or directory");
    QCOMPARE(rig.view.statuses,
             QStringList({failure, failure + QStringLiteral("; Total saved: 1")}));
    QVERIFY(
        rig.view.logged(QStringLiteral("Log file %1 not written: ").arg(rig.state.logFileName)));
    // The next packet is counted and tried again.
    rig.answer("3,4");
    // Each packet gives two statuses, the file's failure and then the count joined to it, so the
    // second packet's count has index 3.
    QCOMPARE(rig.view.statuses.value(3), failure + QStringLiteral("; Total saved: 2"));
}

// A log file chosen with a last line that has no end (a heading typed in an editor, a line
// cut off by a power loss) takes the reading on a line of its own, not glued to that one.
void TestAcquisitionCycle::logFileLineStartsOnItsOwn_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    const QByteArray line = "2026-12-22T10:15:00+01:00,1,2\r\n";
    // An empty file takes the reading as its first line, with no line end put before it.
    QTest::newRow("empty") << QByteArray() << line;
    QTest::newRow("CR LF at the end")
        << QByteArray("time,temp,rh\r\n") << "time,temp,rh\r\n" + line;
    // A lone LF is a line end as well, so no CR LF is added after it, and what the file had stays
    // as it was.
    QTest::newRow("LF at the end") << QByteArray("time,temp,rh\n") << "time,temp,rh\n" + line;
    QTest::newRow("no line end") << QByteArray("time,temp,rh") << "time,temp,rh\r\n" + line;
    // The broken line is closed, not completed or removed: it stays short, and the reading follows
    // whole.
    QTest::newRow("line cut off") << QByteArray("2026-12-22T10:14:00+01:00,1,")
                                  << "2026-12-22T10:14:00+01:00,1,\r\n" + line;
}

void TestAcquisitionCycle::logFileLineStartsOnItsOwn()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("readings.csv"));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(before), before.size());
    // Closed before the gateway appends to it, so that the bytes are in the file and the check of
    // its last line sees them.
    file.close();
    Rig rig;
    rig.csvLog.setLogFile(name);
    rig.cycle.start();
    rig.answer("1,2");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), after);
}

// Makes a main without a GUI application, so the test runs where there is no display. The moc file
// is included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestAcquisitionCycle)
#include "TestAcquisitionCycle.moc"
