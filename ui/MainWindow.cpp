/*
 * Builds the main window and ties it to the Gateway, which does the work behind the buttons. The
 * settings live in the text boxes, and the Gateway is given this window to reach them through
 * setting() and setSetting(). Commands go from a click or menu entry to the Gateway; its signals
 * come back to the status area, the Start button, the Debug window and the readings model. If
 * another program holds the settings folder, the window still opens but cannot start, test or
 * save. Exit and closing both go through endProgram(), which may wait for a password being stored.
 */
#include "ui/MainWindow.h"

#include "BuildConfig.h"
#include "gateway/StatusReporter.h"
#include "platform/FileSystem.h"
#include "platform/QtSaveFileDialog.h"
#include "platform/QtSerialPort.h"
#include "platform/SettingsLocation.h"
#include "settings/SettingsFiles.h"
#include "ui/Controls.h"
#include "ui/DebugWindow.h"
#include "ui/HelpWindow.h"
#include "ui/PortCompleter.h"
#include "ui/VariableSetupDialog.h"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nimbrel
{

namespace
{

// The client area below the menu bar: it asks for its size in twips and lays out nothing,
// so the controls keep their places when the window is resized.
class ClientArea : public QWidget
{
public:
    explicit ClientArea(QWidget *parent) : QWidget(parent) {}
    // The constructor's adjustSize() gets this size through the main window's layout, with the
    // menu bar's height added on top.
    QSize sizeHint() const override { return twipsSize(this, 6615, 4725); }
};

// A one-pixel rule. Qt has no colour role for a title bar; an inactive title bar is drawn
// in the palette's inactive mid tone here, a quiet grey in most themes.
class HorizontalLine : public QWidget
{
public:
    explicit HorizontalLine(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Inactive, QPalette::Mid));
    }
};

// Exit runs no closing steps: no Stop, no save, no destructors that could still log or
// post. The serial port and the socket go with the process; the port's lock file would not.
void endAtOnce()
{
    QtSerialPort::removeOwnLockFiles();
    // _Exit() need not flush the C streams, so text still buffered there could be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

} // namespace

// The order of the steps matters. The boxes must exist before makeComponents() hands this window
// to the Gateway and attaches the port completer. The signals are connected before load(), so that
// what loading reports is heard. The lock-out comes after load(), so that its status text is not
// replaced by one raised while loading.
MainWindow::MainWindow(MainWindowParts parts)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("NimbrelGate"));
    controls::useLayoutFont(this);
    buildControls();
    buildMenus();
    setTabOrders();
    makeComponents(parts);
    listenToGateway();
    feedReadings();
    if (parts.storedPassword)
        m_gateway->setStoredPassword(*parts.storedPassword);
    load();
    if (!m_lockedOutText.isEmpty())
        lockOut(m_lockedOutText);
    adjustSize();
    m_startButton->setFocus();
}

MainWindow::~MainWindow()
{
    // The other windows are top-level windows of their own; they go with this one.
    delete m_debugWindow.data();
    // This body runs before the members are destroyed, so the windows built on m_readings and
    // m_editedSlots go while those still exist. A window that is not open leaves a null pointer
    // here, and deleting null does nothing.
    delete m_readingsWindow.data();
    delete m_helpWindow.data();
    delete m_variableSetup.data();
}

// Creates the controls at their fixed places and connects them. Every Setting below kSettingCount
// needs a setBox() call here, because the loop at the end and box() rely on m_boxes being filled.
// The object names are lookup keys for setTabOrders() and lockOut(), so a renamed control must be
// renamed there too.
void MainWindow::buildControls()
{
    using namespace controls;
    auto *client = new ClientArea(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    // The first text of the boxes that do not take theirs from initialText(). It stays until
    // something is loaded or typed over it.
    const QString space = QStringLiteral(" ");
    auto setBox = [this](Setting s, QLineEdit *box) { m_boxes[int(s)] = box; };

    m_startButton = button(client, "Command1", QStringLiteral("Start"), 120, 120, 1215, 375);
    auto *stopButton = button(client, "Command3", QStringLiteral("Stop"), 120, 600, 1215, 375);
    auto *logFileButton =
        button(client, "Command2", QStringLiteral("Log File"), 120, 1080, 1215, 255);
    label(client, "Label6", QStringLiteral("Nimbrel Connection Settings"), 1680, 0, 2415, 255);
    auto *saveFeedButton = button(client, "Command6", QStringLiteral("Save"), 3960, 0, 975, 255);
    label(client, "Label8", QStringLiteral("Backend Location"), 1680, 360, 1575, 255);
    setBox(Setting::BackendLocation,
           textBox(client, "Text6", initialText(Setting::BackendLocation), 3360, 360, 3135, 285));
    label(client, "Label9", QStringLiteral("Member sign-in"), 1680, 600, 1335, 255);
    setBox(Setting::MemberSignIn, textBox(client, "Text8", space, 3360, 600, 1935, 285));
    auto *testButton = button(client, "Command4", QStringLiteral("Test"), 5520, 720, 975, 255);
    label(client, "Label10", QStringLiteral("Feed path"), 1680, 840, 1335, 255);
    setBox(Setting::FeedPath, textBox(client, "Text9", space, 3360, 840, 1935, 285));
    label(client, "Label11", QStringLiteral("Feed password"), 1680, 1080, 1335, 255);
    QLineEdit *passwordBox =
        textBox(client, "Text10", initialText(Setting::FeedPassword), 3360, 1080, 1935, 285);
    // Changes only what is drawn: text(), and so setting(), still returns the password as typed.
    passwordBox->setEchoMode(QLineEdit::Password);
    setBox(Setting::FeedPassword, passwordBox);
    label(client, "Label14", QStringLiteral("Variables:"), 1680, 1440, 855, 255);
    m_variablesLabel = label(client, "Label15", QString(), 2520, 1440, 2775, 375);
    auto *setupVariablesButton =
        button(client, "Command7", QStringLiteral("Setup Variables"), 5520, 1440, 855, 495);
    auto *line1 = new HorizontalLine(client);
    line1->setObjectName(QStringLiteral("Line1"));
    placeInTwips(line1, 1680, 2160, 4800, 0);
    // The layout gives the rule a height of 0 twips, which leaves nothing to paint. The height is
    // set to one pixel and the converted width is kept.
    line1->resize(line1->width(), 1);
    label(client, "Label7", QStringLiteral("Device Settings"), 1680, 2400, 1215, 255);
    auto *saveDeviceButton =
        button(client, "Command8", QStringLiteral("Save"), 3000, 2400, 975, 255);
    label(client, "Label3", QStringLiteral("COM port"), 1800, 2760, 1095, 255);
    QLineEdit *comPortBox = textBox(client, "comport", space, 3000, 2730, 495, 285);
    setBox(Setting::ComPort, comPortBox);
    label(client, "Label4", QStringLiteral("Port Speed"), 3720, 2760, 1095, 255);
    setBox(Setting::PortSpeed, textBox(client, "Text7", space, 4680, 2760, 855, 285));
    label(client, "Label1", QStringLiteral("Interval (minutes)"), 1680, 3120, 1335, 255);
    setBox(Setting::Interval, textBox(client, "Text1", space, 3000, 3120, 495, 285));
    label(client, "Label5", QStringLiteral("Time Out (s)"), 3720, 3120, 1095, 255);
    setBox(Setting::TimeOut, textBox(client, "Text5", space, 4680, 3120, 615, 285));
    label(client, "Label2", QStringLiteral("Trigger Character"), 1680, 3480, 1335, 255);
    setBox(Setting::Trigger, textBox(client, "Text3", space, 3000, 3480, 495, 285));
    label(client, "Label16", QStringLiteral("Status info:"), 3720, 3600, 975, 255);
    label(client, "Label19", QStringLiteral("Variable delimiter"), 1680, 3840, 1215, 255);
    setBox(Setting::Delimiter, textBox(client, "Text4", space, 3000, 3840, 495, 285));
    m_statusLabel = label(client, "statusarea", QString(), 3720, 3840, 2415, 735);
    label(client, "Label18", QStringLiteral("End of data character"), 1320, 4200, 1575, 255);
    setBox(Setting::EndOfData, textBox(client, "Text2", space, 3000, 4200, 495, 285));

    // m_gateway does not exist yet at this point. The lambdas read it only when a button is
    // clicked, by which time makeComponents() has set it.
    connect(m_startButton, &QPushButton::clicked, this, [this] {
        if (!lockedOut())
            m_gateway->start();
    });
    connect(stopButton, &QPushButton::clicked, this, [this] { m_gateway->stop(); });
    connect(logFileButton, &QPushButton::clicked, this, &MainWindow::logFileCommand);
    connect(testButton, &QPushButton::clicked, this, &MainWindow::testCommand);
    connect(saveFeedButton, &QPushButton::clicked, this, &MainWindow::saveFeedCommand);
    connect(setupVariablesButton, &QPushButton::clicked, this, &MainWindow::showVariableSetup);
    connect(saveDeviceButton, &QPushButton::clicked, this, &MainWindow::savedevCommand);
    // textEdited comes from the user's typing and not from setText(), so a password put in the box
    // by setSetting() does not count as an edit.
    connect(passwordBox, &QLineEdit::textEdited, this, [this] { m_gateway->feedPasswordEdited(); });
    // Connected after the boxes got their first texts, so those notify nobody. From here on both
    // typing and setSetting() do, whenever the text really changes.
    for (int i = 0; i < kSettingCount; ++i) {
        connect(m_boxes[i], &QLineEdit::textChanged, this,
                [this, i] { notifyChanged(Setting(i)); });
    }
}

void MainWindow::buildMenus()
{
    QMenuBar *bar = menuBar();
    // In the window, as the layout has it, also where the desktop offers a global menu.
    bar->setNativeMenuBar(false);

    QMenu *file = bar->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("file"));
    // lockOut() finds this action and the next by their object names, so the names must match the
    // ones listed there.
    QAction *savefeedset = file->addAction(QStringLiteral("Save feed settings"));
    savefeedset->setObjectName(QStringLiteral("savefeedset"));
    QAction *savedevset = file->addAction(QStringLiteral("Save device settings"));
    savedevset->setObjectName(QStringLiteral("savedevset"));
    QAction *exitquit = file->addAction(QStringLiteral("Exit"));
    exitquit->setObjectName(QStringLiteral("exitquit"));

    // Commands on the bar itself, without a drop-down.
    QAction *debug = bar->addAction(QStringLiteral("Debug"));
    debug->setObjectName(QStringLiteral("debug"));
    QAction *readings = bar->addAction(QStringLiteral("Readings"));
    readings->setObjectName(QStringLiteral("readings"));
    QAction *help = bar->addAction(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("Help"));

    connect(savefeedset, &QAction::triggered, this, &MainWindow::saveFeedCommand);
    connect(savedevset, &QAction::triggered, this, &MainWindow::savedevCommand);
    connect(exitquit, &QAction::triggered, this, &MainWindow::exitProgram);
    connect(debug, &QAction::triggered, this, &MainWindow::showDebugWindow);
    connect(readings, &QAction::triggered, this, &MainWindow::showReadingsWindow);
    connect(help, &QAction::triggered, this, &MainWindow::showHelpWindow);
}

// Chains the controls pair by pair: setTabOrder(a, b), then (b, c) and so on. The order differs
// from the one they were created in: Tab goes from Start to the Interval box, then to Log File,
// then to the Trigger box.
void MainWindow::setTabOrders()
{
    QWidget *client = centralWidget();
    const char *order[] = {"Command1", "Text1",    "Command2", "Text3", "Command3", "comport",
                           "Text5",    "Text6",    "Text8",    "Text9", "Text10",   "Command4",
                           "Command6", "Command7", "Command8", "Text2", "Text4",    "Text7"};
    QWidget *previous = nullptr;
    for (const char *name : order) {
        auto *next = client->findChild<QWidget *>(QLatin1String(name));
        if (previous)
            setTabOrder(previous, next);
        previous = next;
    }
}

// Each part the caller supplied is used, and the program's own stands in for one left empty. parts
// is taken by reference because some of its members are moved out, so they must not be used
// afterwards.
void MainWindow::makeComponents(MainWindowParts &parts)
{
    m_saveDialog =
        parts.saveDialog ? parts.saveDialog(this) : std::make_unique<QtSaveFileDialog>(this);
    m_endProgram = parts.endProgram ? std::move(parts.endProgram) : endAtOnce;
    const QString directory =
        parts.settingsDirectory.isEmpty() ? defaultSettingsDirectory() : parts.settingsDirectory;
    // One program per settings folder: a second one would undo the first's saves and find
    // its port taken.
    InstanceLockRefusal refusal;
    // Two kinds of refusal are told apart. If another program holds the folder, the text is kept
    // for the constructor to lock the window out with. If the lock failed for some other reason, a
    // warning is logged and the program runs on without it.
    m_instanceLock = InstanceLock::acquire(directory, &refusal);
    if (!m_instanceLock && refusal.kind == InstanceLockRefusal::Kind::Held)
        m_lockedOutText = alreadyRunningText(directory, refusal.pid);
    else if (!m_instanceLock)
        qWarning("nimbrelgate: the settings folder %s is not locked: %s", qPrintable(directory),
                 qPrintable(refusal.reason));
    m_gateway = std::make_unique<Gateway>(std::move(parts.gateway), *this, directory,
                                          QLatin1String(kServiceHost));
    m_statusReporter = std::make_unique<StatusReporter>(*m_gateway);

    new PortCompleter(box(Setting::ComPort),
                      parts.serialPorts ? std::move(parts.serialPorts) : availableSerialPorts);
}

void MainWindow::listenToGateway()
{
    Gateway *gateway = m_gateway.get();
    connect(gateway, &Gateway::debugMessage, this, &MainWindow::debugMessage);
    connect(m_statusReporter.get(), &StatusReporter::status, this,
            [this](const QString &text) { setStatus(text); });
    // The button stays disabled from this signal until startRefused or stopped brings it back, so
    // one of them has to follow each starting.
    connect(gateway, &Gateway::starting, this,
            [this] { setStartButton(QStringLiteral("Logging..."), false); });
    // lockedOut() is asked when the signal arrives, so a locked-out window never gets its Start
    // button back this way.
    const auto startEnabled = [this] { setStartButton(QStringLiteral("Start"), !lockedOut()); };
    // A new run's first status replaces nothing stale.
    connect(gateway, &Gateway::started, this, [this] { setStatus(QString()); });
    connect(gateway, &Gateway::startRefused, this, startEnabled);
    connect(gateway, &Gateway::stopped, this, startEnabled);
    // Ends the program only if an earlier Exit was held back. The pending check is repeated
    // because another password write may still be outstanding when this one is reported; then the
    // wait goes on.
    connect(gateway, &Gateway::passwordStored, this, [this] {
        if (m_endingOnceStored && !m_gateway->passwordWritePending())
            endProgram();
    });
    // The failure's words stay in view, and the box keeps the password.
    connect(gateway, &Gateway::passwordNotStored, this, [this] { m_endingOnceStored = false; });
}

// Connects the Gateway straight to the model, not to the Readings window, so readings and counts
// are collected while that window is closed. The times given to the model are those at which the
// signal arrives.
void MainWindow::feedReadings()
{
    Gateway *gateway = m_gateway.get();
    ReadingsModel *model = &m_readings;
    connect(gateway, &Gateway::packetAccepted, model, &ReadingsModel::addReading);
    connect(gateway, &Gateway::statisticsChanged, model, [model](const Statistics &counts) {
        model->setCounts(counts.savedSinceStart, counts.notPostedSinceStart);
    });
    connect(gateway, &Gateway::postAccepted, model,
            [model](int code, const QString &phrase, bool test) {
                model->postAccepted(code, phrase, test, QDateTime::currentDateTime());
            });
    connect(gateway, &Gateway::postFailed, model, [model](const PostFailure &failure) {
        // Marked as an accepted Test post is, so that it does not read as the readings'.
        const QString test = failure.test ? QStringLiteral(" (test)") : QString();
        // The model gets two texts when a retry is due: one announcing it and one without it, made
        // from a copy with retryInMs at -1. With retryInMs at 5000 both are passed; with -1 the
        // second is empty. A value of 0 still counts as a retry.
        PostFailure notRetried = failure;
        notRetried.retryInMs = -1;
        model->postFailed(postFailureText(failure) + test, QDateTime::currentDateTime(),
                          failure.retryInMs >= 0 ? postFailureText(notRetried) : QString());
    });
    // A reading given up takes its announced retry with it.
    connect(gateway, &Gateway::readingDropped, model, [model] { model->retryGivenUp(); });
}

// The summary is taken after loadFeed(), so the label shows the variables as they stand once the
// feed settings are in.
void MainWindow::load()
{
    m_gateway->loadFeed();
    m_variablesLabel->setText(m_gateway->variableSummary());
    m_gateway->loaddev();
}

// Returns what the box holds now, including edits that have not been saved.
QString MainWindow::setting(Setting setting) const
{
    return box(setting)->text();
}

void MainWindow::setSetting(Setting setting, const QString &text)
{
    QLineEdit *b = box(setting);
    b->setText(text);
    // setText() leaves the cursor at the end, which would scroll a long text so that its beginning
    // is out of view.
    b->setCursorPosition(0);
}

// Messages that arrive while the Debug window is not visible are dropped, not kept for later.
void MainWindow::debugMessage(const QString &info)
{
    if (debugWindowVisible())
        m_debugWindow->putOnTop(info);
}

void MainWindow::setStatus(const QString &text)
{
    // The label itself is plain text, so only the tooltip needs the escaping below. There "<b>"
    // becomes "&lt;b&gt;" and is shown as typed, and pre-wrap keeps line breaks and runs of spaces
    // that markup would fold.
    m_statusLabel->setText(text);
    // The whole text, in case a long reason does not fit the area. A tooltip that looks
    // like markup is read as markup, and a reason phrase or a port name may: kept literal.
    m_statusLabel->setToolTip(
        Qt::mightBeRichText(text)
            ? QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped())
            : text);
}

void MainWindow::setStartButton(const QString &caption, bool enabled)
{
    m_startButton->setText(caption);
    m_startButton->setEnabled(enabled);
}

// Closing hides the window at once but deletes it a little later, so the pointer alone does not
// tell whether it is open.
bool MainWindow::debugWindowVisible() const
{
    // A minimised window is still visible.
    return m_debugWindow && m_debugWindow->isVisible();
}

// Disables Start, Test, both Save buttons and both save entries of the menu. The command handlers
// check lockedOut() as well, so they do not depend on the controls being disabled.
void MainWindow::lockOut(const QString &text)
{
    // Test too: the other program posts for this folder's feed.
    for (const char *name : {"Command1", "Command4", "Command6", "Command8"})
        centralWidget()->findChild<QPushButton *>(QLatin1String(name))->setEnabled(false);
    for (const char *name : {"savefeedset", "savedevset"})
        findChild<QAction *>(QLatin1String(name))->setEnabled(false);
    setStatus(text);
    debugMessage(text);
}

// Serves both the Save button of the connection settings and the File menu entry, so the lock
// check covers both.
void MainWindow::saveFeedCommand()
{
    if (!lockedOut())
        m_gateway->saveFeed();
}

void MainWindow::savedevCommand()
{
    if (!lockedOut())
        m_gateway->savedev();
}

void MainWindow::testCommand()
{
    if (lockedOut())
        return;
    // Test shows its exchange: the Debug window opens first, so the log holds all of it.
    if (!debugWindowVisible())
        showDebugWindow();
    m_gateway->test();
}

void MainWindow::showDebugWindow()
{
    // The window is deleted when closed and its log goes with it: opening it again starts an empty
    // one. If it is already open it is only brought forward.
    if (!m_debugWindow)
        m_debugWindow = new DebugWindow;
    m_debugWindow->show();
    m_debugWindow->activateWindow();
}

void MainWindow::showReadingsWindow()
{
    if (!m_readingsWindow)
        m_readingsWindow = new ReadingsWindow(m_readings);
    m_readingsWindow->show();
    m_readingsWindow->activateWindow();
}

void MainWindow::showHelpWindow()
{
    if (!m_helpWindow)
        m_helpWindow = new HelpWindow;
    m_helpWindow->show();
    m_helpWindow->activateWindow();
    // A new Help window has an empty label, so the text is written on each opening.
    m_helpWindow->writeHelpText();
}

// The dialog works on m_editedSlots, not on the Gateway's own slots, which change only when
// variablesStored arrives. The slots are fetched when a dialog is created; choosing the command
// again while it is open brings it forward and leaves the edits in it alone.
void MainWindow::showVariableSetup()
{
    if (!m_variableSetup) {
        m_editedSlots = m_gateway->variableSlots();
        m_variableSetup = new VariableSetupDialog(m_editedSlots);
        connect(m_variableSetup, &VariableSetupDialog::variablesStored, this, [this] {
            m_gateway->setVariableSlots(m_editedSlots);
            m_variablesLabel->setText(m_gateway->variableSummary());
        });
    }
    m_variableSetup->show();
    m_variableSetup->activateWindow();
}

void MainWindow::logFileCommand()
{
    m_saveDialog->showSave();
    // Only the name is looked at, not how the dialog ended, so whatever name it holds now goes to
    // the Gateway.
    const QString name = m_saveDialog->fileName();
    // An empty name (never chosen, then cancelled) changes nothing; the dialog is not
    // shown a second time.
    if (name.isEmpty())
        return;
    m_gateway->setLogFile(name);
}

void MainWindow::exitProgram()
{
    // The result is not needed: false means the window stays open until the password is stored or
    // Exit is chosen again.
    endProgram();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Kept open while it waits for the store.
    event->setAccepted(endProgram());
}

// Returns false if ending was put off. The first Exit with a write pending finds the flag false,
// sets it and waits. A second Exit finds it true, so the pending check is skipped and the program
// ends at once. passwordStored ends it by the same path. std::exchange clears the flag on every
// call, and passwordNotStored clears it too, so a later Exit waits afresh if a write is pending.
bool MainWindow::endProgram()
{
    // A typed password lives nowhere else until the store has it.
    if (!std::exchange(m_endingOnceStored, false) && m_gateway->passwordWritePending()) {
        m_endingOnceStored = true;
        setStatus(QStringLiteral("Ending once the credential store has the feed password; "
                                 "Exit again ends now"));
        return false;
    }
    m_endProgram();
    return true;
}

} // namespace nimbrel
