// The main window: its start, the settings as the boxes' texts, keys, the masked box, the
// Log File command, the saves into the settings folder, the end of the program, and the
// serial ports offered in the COM port box.

#include "tests/support/GatewayInternals.h"
#include "tests/ui/UiTestSupport.h"

#include "platform/KeychainStore.h"
#include "platform/QtTimer.h"
#include "settings/SettingsFiles.h"
#include "tests/settings/FakeCredentialStore.h"
#include "tests/support/PtyPair.h"
#include "ui/DebugWindow.h"
#include "ui/MainWindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextDocument>

#include <csignal>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// Drives a real main window as a user would, by clicks, keys and menu commands, and reads the
// results from the window, the gateway's state, the files and the credential store. A test builds
// its own TestWindow, handing it replacements through MainWindowParts where it needs control of
// timers, store, ports or settings folder, and keeps raw pointers to parts the window then owns.
// No fixture state is shared. Stores answer later than the call, so those tests set up a spy
// before the click and wait for the signal.
QAction *action(MainWindow &w, const char *name)
{
    return w.findChild<QAction *>(QLatin1String(name));
}

// Searching from the central widget keeps to the main form's own buttons. The variable setup
// window has a Command1 and a Command2 too, so a search from higher up could find the wrong one.
QPushButton *button(MainWindow &w, const char *name)
{
    return w.centralWidget()->findChild<QPushButton *>(QLatin1String(name));
}

// False when the file cannot be opened or not all bytes are taken. The file is flushed and closed
// as f goes out of scope, so its contents are complete when the caller goes on.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that is missing or unreadable gives empty bytes, so the startsWith() checks on a save
// fail when nothing was written.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The window's parts with a credential store of the test's choice, which stays reachable.
template <typename Store>
MainWindowParts withStore(Store **store)
{
    // The plain pointer has to be taken before the move, after which made is empty. Ownership
    // passes to the parts and on to the window, so the pointer must not be used once the window is
    // gone.
    auto made = std::make_unique<Store>();
    *store = made.get();
    MainWindowParts parts;
    parts.gateway.store = std::move(made);
    return parts;
}

// What the real store holds for the feed password.
QString storedPassword()
{
    // A store object separate from the window's reads the password, so the value must really have
    // reached the store and not just the window's own object.
    KeychainStore reader;
    QString text, reason;
    const auto status =
        reader.readBlocking(SettingsFiles::storeService(), SettingsFiles::storeKey(), 5000, &text,
                            &reason);
    // When nothing is found the reason becomes part of the text, so the failed comparison in the
    // caller says why.
    return status == CredentialStore::ReadStatus::Found ? text : QStringLiteral("(none) ") + reason;
}

// Every button of the window, each with a spy on its clicks.
struct ClickSpies {
    // Collects the buttons that exist at this moment, at all levels below the window. Buttons made
    // later are not watched, so the windows under test must be built first.
    explicit ClickSpies(QWidget *window)
    {
        for (QPushButton *b : window->findChildren<QPushButton *>())
            spies.emplace_back(b->objectName(),
                               std::make_unique<QSignalSpy>(b, &QPushButton::clicked));
    }
    // Names the buttons clicked at least once, with a space between them. An empty result means
    // that none was clicked.
    QString clicked() const
    {
        QStringList names;
        for (const auto &[name, spy] : spies)
            if (spy->count())
                names << name;
        return names.join(QLatin1Char(' '));
    }
    // QSignalSpy can be neither copied nor moved, while a growing vector moves its elements, hence
    // the unique_ptr around each spy.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
};

// The position in this list is the number of the Setting: entry 0 is the box of Setting(0), and so
// on. settingsAreTheBoxes() relies on it, so a change to the order or number of settings must be
// made here too.
const char *const kSettingBoxes[] = {"Text6", "Text8", "Text9", "Text10", "comport", "Text7",
                                     "Text1", "Text5", "Text3", "Text4",  "Text2"};

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void startsStopped()
    {
        auto timer1 = std::make_unique<QtTimer>();
        auto timer2 = std::make_unique<QtTimer>();
        // The window takes over both timers below, so plain pointers are kept to look at them
        // afterwards.
        Timer *t1 = timer1.get();
        Timer *t2 = timer2.get();
        MainWindowParts parts;
        parts.gateway.timer1 = std::move(timer1);
        parts.gateway.timer2 = std::move(timer2);
        TestWindow w(std::move(parts));
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));

        QCOMPARE(w->focusWidget(), button(*w, "Command1"));
        QCOMPARE(QApplication::focusWidget(), button(*w, "Command1"));
        QCOMPARE(button(*w, "Command1")->text(), QStringLiteral("Start"));
        QVERIFY(button(*w, "Command1")->isEnabled());
        QCOMPARE(w->statusArea()->text(), QString());
        QCOMPARE(w->variableSummaryLabel()->text(), QString());
        // The other windows are made when first asked for, and until then these getters return
        // null.
        QVERIFY(!w->debugWindow());
        QVERIFY(!w->helpWindow());
        QVERIFY(!w->variableSetup());
        // Neither timer ticks before the first Start.
        QCOMPARE(t1->interval(), 0);
        QVERIFY(!t1->enabled());
        QCOMPARE(t2->interval(), 0);
        // This timer is enabled while its interval is 0. Its state is the two values together, and
        // enabled() alone would not tell a ticking timer from one at rest.
        QVERIFY(t2->enabled());
        // Without settings files every box keeps its start-up text.
        for (int i = 0; i < kSettingCount; ++i)
            QCOMPARE(w->setting(Setting(i)), initialText(Setting(i)));
    }

    void loadsTheSettingsFilesBeforeShowing()
    {
        QTemporaryDir dir;
        // A line holds the value first and its key second. Variables come in pairs of a used flag
        // and a name: number 0 is used and called temp, number 1 is unused without a name, number
        // 2 is used and called hum.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("nimbrel.ini")),
                          "member1, MEMBER\r\nfeed1, FEEDUSER\r\n 1 , V0USED\r\ntemp, V0NAME\r\n"
                          " 0 , V1USED\r\n, V1NAME\r\n 1 , V2USED\r\nhum, V2NAME\r\n"));
        // The delimiter is stored as a character code, here 44, with spaces around it.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("device.ini")),
                          "/dev/ttyUSB0, PORT\r\n9600, SPEED\r\n10, INTERVAL\r\n5, TIMEOUT\r\n"
                          "33, TRIGGER\r\n 44 , DELIMIT\r\n 49 , ENDDATA\r\n13, ENDCODE\r\n"));
        MainWindowParts parts;
        parts.settingsDirectory = dir.path();
        TestWindow w(std::move(parts));
        // The window has not been shown yet, so the values checked below must have been loaded
        // while it was being built.
        QVERIFY(!w->isVisible());
        // Only used variables appear, and each name is followed by a comma and a space, the last
        // one included. Number 1 has the flag 0 and leaves no trace.
        QCOMPARE(w->variableSummaryLabel()->text(), QStringLiteral("temp, hum, "));
        QCOMPARE(w->setting(Setting::MemberSignIn), QStringLiteral("member1"));
        QCOMPARE(w->setting(Setting::FeedPath), QStringLiteral("feed1"));
        QCOMPARE(w->setting(Setting::ComPort), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(w->setting(Setting::PortSpeed), QStringLiteral("9600"));
        QCOMPARE(w->setting(Setting::Interval), QStringLiteral("10"));
        // Code 44 is the ASCII comma, so the box shows the character itself and not the number in
        // the file.
        QCOMPARE(w->setting(Setting::Delimiter), QStringLiteral(","));
        // The box shows the 13 of ENDCODE, not the 49 of ENDDATA.
        QCOMPARE(w->setting(Setting::EndOfData), QStringLiteral("13"));
        // Neither file has a line for the backend address, so its box keeps the default: loading
        // replaces only what the files hold.
        QCOMPARE(w->setting(Setting::BackendLocation), defaultBackendLocation());
        QCOMPARE(w->statusArea()->text(), QString());
    }

    // Each setting is its box's text at the moment of use, untrimmed, both ways.
    void settingsAreTheBoxes()
    {
        TestWindow w;
        for (int i = 0; i < kSettingCount; ++i) {
            QLineEdit *box =
                w->centralWidget()->findChild<QLineEdit *>(QLatin1String(kSettingBoxes[i]));
            // Ties the number of the setting to a particular box. The texts alone could agree even
            // if two boxes were swapped in the same way for reading and writing.
            QCOMPARE(w->box(Setting(i)), box);
            // The spaces at both ends show that nothing trims the text, and the number in the
            // middle makes each box's text different: setting 3 gets "  typed 3 ".
            typeInto(box, QStringLiteral("  typed %1 ").arg(i));
            QCOMPARE(w->setting(Setting(i)), QStringLiteral("  typed %1 ").arg(i));
            // The gateway sees the typed text at once, with no save in between, so it must read
            // through to the box and hold no copy of its own.
            QCOMPARE(GatewayInternals::state(w->gateway()).setting(Setting(i)),
                     QStringLiteral("  typed %1 ").arg(i));
            w->setSetting(Setting(i), QStringLiteral(" set "));
            QCOMPARE(box->text(), QStringLiteral(" set "));
        }
    }

    void tabOrder()
    {
        TestWindow w;
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        // The round starts from Command1, which has the focus when the window opens. Its 18 stops
        // are the 11 setting boxes and 7 buttons, and the 18th press must come back to Command1,
        // which proves the circle is closed.
        const QStringList expected = {"Text1",    "Command2", "Text3",    "Command3", "comport",
                                      "Text5",    "Text6",    "Text8",    "Text9",    "Text10",
                                      "Command4", "Command6", "Command7", "Command8", "Text2",
                                      "Text4",    "Text7",    "Command1"};
        QStringList visited;
        for (int i = 0; i < expected.size(); ++i) {
            // The key goes to whichever widget has the focus now, as the previous press has moved
            // it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, expected);
    }

    // No button is a default or cancel button.
    void enterAndEscapePressNothing()
    {
        TestWindow w;
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        // Made after the window is complete, so that all its buttons are being watched before the
        // first key.
        ClickSpies spies(w.window.get());
        for (const char *name : kSettingBoxes) {
            auto *box = w->centralWidget()->findChild<QLineEdit *>(QLatin1String(name));
            box->setFocus();
            // Return is the key of the main block and Enter that of the number pad. Qt reports
            // them as different keys, so both are tried.
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
                QTest::keyClick(box, key);
        }
        // Gives a click or a close that was merely queued the chance to happen before the test
        // claims that nothing did.
        QCoreApplication::processEvents();
        QCOMPARE(spies.clicked(), QString());
        QVERIFY(w->isVisible());
        QCOMPARE(w.endProgramCalls, 0);
        QCOMPARE(w->statusArea()->text(), QString());
    }

    // The box shows mask characters; its text, read and saved, is what was typed.
    void maskedBoxHoldsTheTypedText()
    {
        KeychainStore *storePtr = nullptr;
        TestWindow w(withStore(&storePtr));
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));

        QLineEdit *text10 = w->box(Setting::FeedPassword);
        QCOMPARE(text10->echoMode(), QLineEdit::Password);
        // The comma and the space are chosen on purpose: they are also what separates value and
        // key in the settings files, and the password must come through with both in place.
        const QString typed = QStringLiteral("s3cr,et pw");
        typeInto(text10, typed);
        QCOMPARE(text10->text(), typed);
        QCOMPARE(w->setting(Setting::FeedPassword), typed);
        // The mask character depends on the style in use, so it is asked for and not written into
        // the test.
        const QChar mask(
            text10->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, text10));
        QCOMPARE(text10->displayText(), QString(typed.size(), mask));
        qInfo("mask character: U+%04X", unsigned(mask.unicode()));

        // The spy has to be in place before the click, or an early answer from the store would be
        // missed.
        QSignalSpy written(storePtr, &CredentialStore::writeFinished);
        button(*w, "Command6")->click();
        // The store answers through the event loop, so the test waits up to ten seconds for it and
        // keeps handling events.
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 10000);
        // The signal's first argument tells whether the write succeeded, and the second carries
        // the reason, used here as the failure message.
        QVERIFY2(written.at(0).at(0).toBool(), qPrintable(written.at(0).at(1).toString()));
        QCOMPARE(storedPassword(), typed);
        // The password belongs in the store alone, so not even its beginning may turn up in the
        // settings file.
        QVERIFY(!readFile(w.dir.filePath(QStringLiteral("nimbrel.ini"))).contains("s3cr"));
    }

    void logFile_data()
    {
        QTest::addColumn<QList<QString>>("answers"); // "" cancels
        QTest::addColumn<QString>("logFileName");
        QTest::addColumn<QStringList>("logged");
        const QString a = QStringLiteral("/data/readings.csv");
        const QString b = QStringLiteral("/data/other, with comma.csv");
        QTest::newRow("chosen") << QList<QString>{a} << a << QStringList{"Saving to:" + a};
        QTest::newRow("cancelled first") << QList<QString>{QString()} << QString() << QStringList{};
        // The dialog keeps its last name, so a cancel after a choice takes it again.
        QTest::newRow("cancelled after a choice")
            << QList<QString>{a, QString()} << a << QStringList{"Saving to:" + a, "Saving to:" + a};
        QTest::newRow("another choice")
            << QList<QString>{a, b} << b << QStringList{"Saving to:" + a, "Saving to:" + b};
    }

    void logFile()
    {
        QFETCH(QList<QString>, answers);
        QFETCH(QString, logFileName);
        QFETCH(QStringList, logged);
        TestWindow w;
        w->show();
        // The debug window must be open before the clicks, as its log is compared below and the
        // getter gives null until it has been shown.
        w->showDebugWindow();
        for (const QString &answer : answers) {
            w.saveDialog->answers.push_back(answer.isEmpty() ? std::nullopt
                                                             : std::optional<QString>(answer));
            button(*w, "Command2")->click();
        }
        // Shown once per command; an empty name does not bring it back.
        QCOMPARE(w.saveDialog->showings, answers.size());
        QCOMPARE(GatewayInternals::state(w->gateway()).logFileName, logFileName);
        // The log shows the newest line first, so the expected text is built by prepending. For
        // "another choice" the line for the second file stands above the line for the first.
        QString log;
        for (const QString &line : logged)
            log.prepend(line + QStringLiteral("\r\n"));
        QCOMPARE(w->debugWindow()->logText(), log);
        // Choosing a file neither creates nor opens it.
        if (!logFileName.isEmpty())
            QVERIFY(!QFile::exists(logFileName));
    }

    // The saves write into the window's settings folder, from buttons and menu alike.
    void savesGoToTheSettingsFolder()
    {
        TestWindow w;
        typeInto(w->box(Setting::ComPort), QStringLiteral("ttyUSB0"));
        typeInto(w->box(Setting::Delimiter), QStringLiteral(","));
        typeInto(w->box(Setting::EndOfData), QStringLiteral("13"));
        const QString device = w.dir.filePath(QStringLiteral("device.ini"));
        button(*w, "Command8")->click();
        QVERIFY(readFile(device).startsWith("ttyUSB0, PORT\r\n"));
        // The button's file is removed so that the next check can succeed only if the menu command
        // writes one itself. The same is done with the feed settings below.
        QFile::remove(device);
        action(*w, "savedevset")->trigger();
        QVERIFY(readFile(device).startsWith("ttyUSB0, PORT\r\n"));

        typeInto(w->box(Setting::MemberSignIn), QStringLiteral("member1"));
        const QString feed = w.dir.filePath(QStringLiteral("nimbrel.ini"));
        button(*w, "Command6")->click();
        QVERIFY(readFile(feed).startsWith("member1, MEMBER\r\n"));
        QFile::remove(feed);
        action(*w, "savefeedset")->trigger();
        QVERIFY(readFile(feed).startsWith("member1, MEMBER\r\n"));
        // The program's own folder must stay untouched when a settings folder has been given.
        QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() +
                               QStringLiteral("/nimbrel.ini")));
    }

    // Exit and the close box end the program, other windows and all, with no closing steps.
    void exitAndCloseEndTheProgram_data()
    {
        QTest::addColumn<bool>("byMenu");
        QTest::newRow("Exit") << true;
        QTest::newRow("close box") << false;
    }

    void exitAndCloseEndTheProgram()
    {
        QFETCH(bool, byMenu);
        TestWindow w;
        w->show();
        w->showDebugWindow();
        // With all four windows open, one Exit or one close must end the program as a whole and
        // not just the window it was given to.
        w->showHelpWindow();
        w->showVariableSetup();
        w->debugMessage(QStringLiteral("before"));
        if (byMenu)
            action(*w, "exitquit")->trigger();
        else
            QVERIFY(w->close());
        // TestWindow counts the request to end, so the test goes on running and can look at the
        // window afterwards.
        QCOMPARE(w.endProgramCalls, 1);
        // Nothing stopped, nothing saved.
        QCOMPARE(w->debugWindow()->logText(), QStringLiteral("before\r\n"));
        QCOMPARE(button(*w, "Command1")->text(), QStringLiteral("Start"));
        QVERIFY(QDir(w.dir.path()).entryList(QDir::Files).isEmpty());
    }

    // A save hands a typed password to the store, which answers later: Exit in between
    // waits for that answer, as the password is nowhere else.
    void exitWaitsForTheStoreToTakeThePassword_data() { exitAndCloseEndTheProgram_data(); }

    void exitWaitsForTheStoreToTakeThePassword()
    {
        QFETCH(bool, byMenu);
        KeychainStore *storePtr = nullptr;
        TestWindow w(withStore(&storePtr));
        w->show();
        // The rows store different passwords, "typed then exit 1" and "typed then exit 0". A value
        // left in the store by the first row can therefore not pass for the second row's.
        const QString typed = QStringLiteral("typed then exit %1").arg(byMenu);
        typeInto(w->box(Setting::FeedPassword), typed);
        QSignalSpy written(storePtr, &CredentialStore::writeFinished);
        // Starts a write that is still unanswered when the next statement asks for the exit; no
        // event loop runs in between.
        button(*w, "Command6")->click();
        if (byMenu)
            action(*w, "exitquit")->trigger();
        else
            QVERIFY(!w->close());
        // Asking to exit is remembered but not yet carried out: the window stays and its status
        // area explains the wait.
        QCOMPARE(w.endProgramCalls, 0);
        QVERIFY(w->isVisible());
        QCOMPARE(w->statusArea()->text(),
                 QStringLiteral("Ending once the credential store has the feed password; Exit "
                                "again ends now"));
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 10000);
        QVERIFY2(written.at(0).at(0).toBool(), qPrintable(written.at(0).at(1).toString()));
        // The answer alone completes the earlier Exit, without a second request from the user.
        QCOMPARE(w.endProgramCalls, 1);
        QCOMPARE(storedPassword(), typed);
    }

    // A refusal keeps the window open with its words; a second Exit does not wait.
    void exitAfterTheStoreRefusesOrTwice_data()
    {
        QTest::addColumn<bool>("answerFirst");
        QTest::newRow("store refuses, then Exit") << true;
        QTest::newRow("Exit twice") << false;
    }

    void exitAfterTheStoreRefusesOrTwice()
    {
        QFETCH(bool, answerFirst);
        FakeCredentialStore *storePtr = nullptr;
        // This store holds back its answers until answerWrites() is called, so the test decides
        // whether Exit comes before or after the reply.
        TestWindow w(withStore(&storePtr));
        w->show();
        typeInto(w->box(Setting::FeedPassword), QStringLiteral("typed"));
        button(*w, "Command6")->click();
        // Confirms that the write is really pending. Without that, the first Exit would have
        // nothing to wait for and the rest would prove nothing.
        QCOMPARE(storePtr->unansweredWrites(), 1);
        action(*w, "exitquit")->trigger();
        QCOMPARE(w.endProgramCalls, 0);
        if (answerFirst) {
            storePtr->answerWrites(false, QStringLiteral("the collection is locked"));
            // A refusal cancels the waiting Exit, since ending now would lose the password. It is
            // still in the box, so the user can try again.
            QCOMPARE(w.endProgramCalls, 0);
            QVERIFY(w->isVisible());
            QCOMPARE(w->statusArea()->text(),
                     QStringLiteral("Feed password not stored: the collection is locked"));
            QCOMPARE(w->setting(Setting::FeedPassword), QStringLiteral("typed"));
        }
        // Ends the program in both rows for different reasons: after the refusal no write is
        // pending any more, and in the other row a second Exit overrides the wait.
        action(*w, "exitquit")->trigger();
        QCOMPARE(w.endProgramCalls, 1);
        // The store's late answer ends nothing twice.
        storePtr->answerWrites(true);
        QCOMPARE(w.endProgramCalls, 1);
    }

    void comPortOffersTheSerialPorts()
    {
        MainWindowParts parts;
        // The function below refers to this counter and is handed to the window, so the counter is
        // declared before the window and outlives it.
        int reads = 0;
        parts.serialPorts = [&reads] {
            ++reads;
            return std::vector<SerialPortEntry>{
                {QStringLiteral("ttyS0"), QString(), QStringLiteral("/dev/ttyS0")},
                {QStringLiteral("ttyUSB0"), QStringLiteral("FT232R USB UART, FTDI"),
                 QStringLiteral("/dev/ttyUSB0")},
                {QStringLiteral("ttyACM0"), QStringLiteral("Logger"),
                 QStringLiteral("/dev/ttyACM0")}};
        };
        TestWindow w(std::move(parts));
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        QLineEdit *comport = w->box(Setting::ComPort);
        QCompleter *completer = comport->completer();
        QVERIFY(completer);

        // The list is read again when the box takes focus.
        const int before = reads;
        comport->setFocus();
        QCOMPARE(reads, before + 1);

        // The start-up space does not get in the way: typing after it still matches.
        comport->setCursorPosition(1);
        // Lower-case letters match "ttyUSB0" in the middle of the name, so neither case nor
        // position matters, nor the space in front. The other two entries contain no "usb", which
        // leaves one row.
        QTest::keyClicks(comport, QStringLiteral("usb"));
        QCOMPARE(comport->text(), QStringLiteral(" usb"));
        // The list opens through the event loop, hence the wait.
        QTRY_VERIFY(completer->popup()->isVisible());
        QAbstractItemModel *shown = completer->completionModel();
        QCOMPARE(shown->rowCount(), 1);
        QCOMPARE(shown->index(0, 0).data(Qt::DisplayRole).toString(),
                 QStringLiteral("ttyUSB0 (FT232R USB UART, FTDI)"));
        // Choosing the entry puts in the bare name.
        QTest::keyClick(completer->popup(), Qt::Key_Down);
        QTest::keyClick(completer->popup(), Qt::Key_Return);
        // The whole text is replaced, leading space included, and the description in brackets
        // stays out: the box must hold a name the gateway can open.
        QCOMPARE(comport->text(), QStringLiteral("ttyUSB0"));
        QVERIFY(!completer->popup()->isVisible());

        // Down offers every port; the box still takes any text.
        typeInto(comport, QString());
        QTest::keyClick(comport, Qt::Key_Down);
        QTRY_VERIFY(completer->popup()->isVisible());
        QCOMPARE(completer->completionModel()->rowCount(), 3);
        // The box is just 495 twips wide, 33 pixels at 96 dpi, so a list of the same width could
        // not show the descriptions.
        QVERIFY(completer->popup()->width() > comport->width());
        saveScreenshot(completer->popup(), QStringLiteral("main-window-port-list"));
        // Closes the list first, so that the text typed next goes to the box and chooses nothing.
        QTest::keyClick(completer->popup(), Qt::Key_Escape);
        typeInto(comport, QStringLiteral("/dev/serial/by-id/usb-logger"));
        QCOMPARE(w->setting(Setting::ComPort), QStringLiteral("/dev/serial/by-id/usb-logger"));
    }

    // The machine's own list: whatever it holds, every entry has a name to put in.
    void machinePortList()
    {
        // A machine without serial ports gives an empty list, and the loop then checks nothing.
        // The fixed examples below cover the display text in that case.
        for (const SerialPortEntry &port : availableSerialPorts()) {
            QVERIFY(!port.name.isEmpty());
            QVERIFY(portDisplayText(port).startsWith(port.name));
        }
        // Without a description there must be no empty brackets after the name.
        QCOMPARE(portDisplayText({QStringLiteral("COM3"), QString(), QString()}),
                 QStringLiteral("COM3"));
        QCOMPARE(portDisplayText({QStringLiteral("COM3"), QStringLiteral("USB Serial"), QString()}),
                 QStringLiteral("COM3 (USB Serial)"));
    }

    // A second program on the same settings folder neither saves, posts nor opens the port,
    // and says which program has the folder; once that one is killed, the folder is free.
    void secondProgramOnTheFolder()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ToolProcess holder;
        // The lock is held by a real second process, so the test covers what happens between two
        // programs, including the sudden end of one.
        QVERIFY2(holder.startProgram(QStringLiteral(NIMBREL_LOCK_HOLDER), {folder.path()}),
                 qPrintable(holder.errorString()));
        // Waits until the other process reports its lock, or the window could be first to take the
        // folder. The rest of the line is its process number, which the status text must repeat.
        const auto locked = holder.waitForLine(QStringLiteral("LOCKED "));
        QVERIFY(locked);
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        {
            // The inner block destroys this window before the next one is made on the same folder.
            MainWindowParts parts;
            parts.settingsDirectory = folder.path();
            TestWindow w(std::move(parts));
            QVERIFY(w->lockedOut());
            QCOMPARE(w->statusArea()->text(),
                     QStringLiteral("The gateway already runs from %1 (process %2)")
                         .arg(folder.path(), locked->trimmed()));
            // Start, Test and the two Save buttons are locked. The menu commands for saving are
            // tried separately below.
            for (const char *name : {"Command1", "Command4", "Command6", "Command8"})
                QVERIFY(!button(*w, name)->isEnabled());
            // Names a port that does exist, so that a bad port cannot be the reason why nothing is
            // opened.
            w->setSetting(Setting::ComPort, pty.slavePath());
            // Clicking a disabled button has no effect in Qt, so the lock reaches Start through
            // the button. The two menu commands below are triggered to show that they write
            // nothing either.
            button(*w, "Command1")->click();
            w->findChild<QAction *>(QStringLiteral("savefeedset"))->trigger();
            w->findChild<QAction *>(QStringLiteral("savedevset"))->trigger();
            QVERIFY(!w->gateway().running());
            QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
            // Nothing may have arrived at the other end of the port: a started run would have sent
            // its trigger there.
            QCOMPARE(pty.readBytes(1, 100), QByteArray());
            // Stop gives Start back only to a window that may start.
            button(*w, "Command3")->click();
            QVERIFY(!button(*w, "Command1")->isEnabled());
        }
        // Killed outright, the process has no chance to tidy up. The folder must be free all the
        // same, so a crash cannot lock the user out.
        QVERIFY(holder.killHard());
        // The function is called on the spot to build the parts, because the window takes them
        // over as a temporary.
        TestWindow again([&] {
            MainWindowParts parts;
            parts.settingsDirectory = folder.path();
            return parts;
        }());
        QVERIFY(!again->lockedOut());
        QVERIFY(button(*again, "Command1")->isEnabled());
        // A save that really produces a file shows that the lock is gone in effect, not just in
        // the state of the buttons.
        button(*again, "Command8")->click();
        QVERIFY(QFile::exists(QDir(folder.path()).filePath(QStringLiteral("device.ini"))));
    }

    // The status area holds the whole of the longest texts the program sets, and its tooltip
    // the text as well, in case a long device path or reason still does not fit.
    void statusTextsFit_data()
    {
        QTest::addColumn<QString>("text");
        // Besides long texts the list holds characters outside ASCII and, at the end, markup with
        // a very wide image, which must be shown as typed.
        const QStringList texts = {
            "Backend not reached: connection to 127.0.0.1:8080 refused; retry in 10 s",
            "Post not accepted: 503 Service Unavailable; retry in 5 min",
            "Total saved: 123456, not posted: 12345",
            "Test post accepted: 200 OK",
            "Not started: /dev/ttyUSB0 is in use by another program",
            "Not started: cannot open /dev/ttyUSB0: Permission denied (only members of the "
            "group dialout may use it)",
            "Not started: Interval (minutes) must be a whole number, 0 or more",
            "Feed settings not saved: Member sign-in holds a character the settings file "
            "cannot hold: €",
            "Device settings not saved: Variable delimiter holds a character the settings "
            "file cannot hold: ł",
            "nimbrel.ini is damaged: V0USED is not a number; device.ini is damaged: its last "
            "value has no key",
            "The gateway already runs from /home/operator/.config/NimbrelGate (process 123456)",
            "Request skipped: Time Out (s) must be a number of seconds above 0",
            "Log file not written: No such file or directory; Total saved: 123456",
            "Post not accepted: 403 <b>Forbidden</b> &amp; <img src=\"x\" width=\"9999\">",
        };
        for (const QString &text : texts)
            QTest::newRow(qPrintable(text.left(40))) << text;
    }
    void statusTextsFit()
    {
        QFETCH(QString, text);
        TestWindow w;
        w->setStatus(text);
        QLabel *area = w->statusArea();
        QCOMPARE(area->text(), text);
        // The tooltip shows the text as it is, markup or not.
        QTextDocument tip;
        // Qt decides in this same way whether a tooltip is rich text, so the test reads it as the
        // user would see it. A text with <b> in it must therefore have been escaped in the tooltip
        // to come out unchanged.
        if (Qt::mightBeRichText(area->toolTip()))
            tip.setHtml(area->toolTip());
        else
            tip.setPlainText(area->toolTip());
        QCOMPARE(tip.toPlainText(), text);
        // Measures the text wrapped at the label's width, with a height of 10000 that sets no
        // limit. The table of layouts gives the area 2415 x 735 twips, which is 161 x 49 pixels at
        // 96 dpi.
        const QRect needed =
            area->fontMetrics().boundingRect(QRect(0, 0, area->contentsRect().width(), 10000),
                                             Qt::TextWordWrap | int(area->alignment()), text);
        // The width is checked as well because wrapping breaks between words: a long path without
        // spaces can be wider than the area even when the height fits.
        QVERIFY2(needed.height() <= area->contentsRect().height() &&
                     needed.width() <= area->contentsRect().width(),
                 qPrintable(QStringLiteral("needs %1x%2 in %3x%4")
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(area->contentsRect().width())
                                .arg(area->contentsRect().height())));
    }

    // A Start that works replaces a refused Start's text: the new run begins with an empty
    // status area.
    void startClearsAStaleRefusal()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        TestWindow w;
        // Only the port is wrong. The other values are good enough for a run, so the first Start
        // can fail for no other reason and the second needs just the port replaced.
        const QList<std::pair<Setting, QString>> texts = {
            {Setting::ComPort, QStringLiteral("/dev/no-such-logger")},
            {Setting::PortSpeed, QStringLiteral("9600")},
            {Setting::Interval, QStringLiteral("1")},
            {Setting::TimeOut, QStringLiteral("5")},
            {Setting::Trigger, QStringLiteral("33")},
            {Setting::EndOfData, QStringLiteral("13")}};
        for (const auto &[setting, text] : texts)
            w->setSetting(setting, text);
        button(*w, "Command1")->click();
        // Only the beginning is compared, as the words after it are the reason for the failure and
        // can differ between systems.
        QVERIFY(w->statusArea()->text().startsWith(
            QStringLiteral("Not started: cannot open /dev/no-such-logger")));
        w->setSetting(Setting::ComPort, pty.slavePath());
        button(*w, "Command1")->click();
        QVERIFY(w->gateway().running());
        QCOMPARE(w->statusArea()->text(), QString());
        // The trigger setting 33 is the ASCII code of "!". Its arrival at the other end shows that
        // the run really began and took a reading right away.
        QCOMPARE(pty.readBytes(1), QByteArray("!"));
        // Stops the run while window and port both still exist, so that nothing is under way when
        // they are destroyed.
        button(*w, "Command3")->click();
    }
};

QTEST_MAIN(TestMainWindow)
#include "TestMainWindow.moc"
