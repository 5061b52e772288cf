// Every control of every window: its kind, name, text, place and size in twips.

#include "tests/ui/UiTestSupport.h"

#include "BuildConfig.h"
#include "ui/AppIcon.h"
#include "ui/DebugWindow.h"
#include "ui/HelpWindow.h"
#include "ui/MainWindow.h"
#include "ui/Twips.h"
#include "ui/VariableSetupDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// Compares the live widgets with an expected layout held as a table. controls_data() gives one row
// per control through addRow(); controls() opens the window with client(), finds the widget with
// control() and compares its kind, text and geometry. A table cannot reveal a widget it does not
// list, so controlCounts() checks the number as well: a control added to a window needs both a row
// and a higher count. The other tests cover captions, client sizes, resizing, the menu bar, access
// keys and the icon, and save pictures.
QString kindOf(const QWidget *w)
{
    if (qobject_cast<const QPushButton *>(w))
        return QStringLiteral("button");
    if (qobject_cast<const QCheckBox *>(w))
        return QStringLiteral("check box");
    // The echo mode is part of the kind, so a password box that lost its masking fails on its kind
    // even if its text and place are right.
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->echoMode() == QLineEdit::Password ? QStringLiteral("masked text box")
                                                    : QStringLiteral("text box");
    if (qobject_cast<const QPlainTextEdit *>(w))
        return QStringLiteral("multi-line text box");
    if (qobject_cast<const QLabel *>(w))
        return QStringLiteral("label");
    // Reached only by widgets that are none of the classes above. A drawn line has no class of its
    // own to test for, so its object name decides, as with "Line1".
    if (w->objectName().startsWith(QLatin1String("Line")))
        return QStringLiteral("line");
    // An unexpected widget reports its class name, which then appears in the failed comparison of
    // kinds.
    return QString::fromLatin1(w->metaObject()->className());
}

QString textOf(const QWidget *w)
{
    // QAbstractButton covers push buttons and check boxes alike.
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text();
    if (auto *t = qobject_cast<const QPlainTextEdit *>(w))
        return t->toPlainText();
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    // A null string compares equal to the empty text that the table gives for the line.
    return QString();
}

// Turns the widget's pixel geometry back into twips. The result is used for the failure message
// and not for the comparison, because the way back is not exact at every resolution.
QRect twipsRect(const QWidget *w)
{
    const qreal x = w->logicalDpiX();
    const qreal y = w->logicalDpiY();
    const QRect g = w->geometry();
    return {pixelsToTwips(g.x(), x), pixelsToTwips(g.y(), y), pixelsToTwips(g.width(), x),
            pixelsToTwips(g.height(), y)};
}

// Converts the table's twips to pixels at the widget's own resolution, horizontal and vertical
// separately. A twip is 1/1440 inch, so at 96 dpi 15 twips make a pixel and a button of 1215 x 375
// twips is 81 x 25 pixels.
QRect expectedPixels(const QWidget *w, const QRect &twips)
{
    const qreal x = w->logicalDpiX();
    const qreal y = w->logicalDpiY();
    return {twipsToPixels(twips.x(), x), twipsToPixels(twips.y(), y),
            twipsToPixels(twips.width(), x), twipsToPixels(twips.height(), y)};
}

// The control of that name (and index, for a control array) among the client's own.
QWidget *control(QWidget *client, const QString &name, int index)
{
    // Only direct children count, so the inner widgets of a text box, such as its viewport and
    // scroll bars, are not taken for controls of the window.
    for (QWidget *w : client->findChildren<QWidget *>(name, Qt::FindDirectChildrenOnly)) {
        // A negative index stands for a control outside an array and accepts the first widget of
        // that name. Members of an array share one name, and their "index" property tells them
        // apart.
        if (index < 0 || w->property("index").toInt() == index)
            return w;
    }
    return nullptr;
}

void addRow(const char *window, const char *kind, const char *name, int index, const QString &text,
            int left, int top, int width, int height)
{
    // Array members need the index in the row name to be told apart in the results: "Form4
    // Check1(2)" as against "Form4 Command1".
    const QByteArray tag =
        index < 0 ? QByteArray(window) + ' ' + name
                  : QByteArray(window) + ' ' + name + '(' + QByteArray::number(index) + ')';
    QTest::newRow(tag.constData())
        << QString::fromLatin1(window) << QString::fromLatin1(kind) << QString::fromLatin1(name)
        << index << text << QRect(left, top, width, height);
}

} // namespace

class TestLayouts : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestWindow> m_main;

    // Returns the widget whose direct children are the controls. For the main form that is the
    // central widget, since the menu bar lies outside it; the other three windows hold their
    // controls themselves. Those are opened by the call, so asking for one has the side effect of
    // showing it. A name other than the first three ends at the variable setup.
    QWidget *client(const QString &window)
    {
        if (window == QLatin1String("Form1"))
            return (*m_main)->centralWidget();
        if (window == QLatin1String("Form2")) {
            (*m_main)->showHelpWindow();
            return (*m_main)->helpWindow();
        }
        if (window == QLatin1String("Form3")) {
            (*m_main)->showDebugWindow();
            return (*m_main)->debugWindow();
        }
        (*m_main)->showVariableSetup();
        return (*m_main)->variableSetup();
    }

private slots:
    // Qt Test runs this before each data row too, so every row of the tables starts from a new
    // main window with the other windows unopened.
    void init() { m_main = std::make_unique<TestWindow>(); }
    void cleanup() { m_main.reset(); }

    void controls_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("twips");

        // The plain text boxes of the main form start with a single space, not empty. The backend
        // box, which starts with its address, and the password box are the exceptions.
        const QString sp = QStringLiteral(" ");
        const QString backend =
            QStringLiteral("http://") + QLatin1String(kServiceHost) + QStringLiteral("/backend");
        // Form1, top to bottom.
        addRow("Form1", "button", "Command1", -1, "Start", 120, 120, 1215, 375);
        addRow("Form1", "button", "Command3", -1, "Stop", 120, 600, 1215, 375);
        addRow("Form1", "button", "Command2", -1, "Log File", 120, 1080, 1215, 255);
        addRow("Form1", "label", "Label6", -1, "Nimbrel Connection Settings", 1680, 0, 2415, 255);
        addRow("Form1", "button", "Command6", -1, "Save", 3960, 0, 975, 255);
        addRow("Form1", "label", "Label8", -1, "Backend Location", 1680, 360, 1575, 255);
        addRow("Form1", "text box", "Text6", -1, backend, 3360, 360, 3135, 285);
        addRow("Form1", "label", "Label9", -1, "Member sign-in", 1680, 600, 1335, 255);
        // The four connection boxes stand 240 twips apart but are 285 high, so each reaches 45
        // twips, or 3 pixels at 96 dpi, into the next. The overlap is part of the expected layout:
        // 600 + 285 is 885, while the next box starts at 840.
        addRow("Form1", "text box", "Text8", -1, sp, 3360, 600, 1935, 285);
        addRow("Form1", "button", "Command4", -1, "Test", 5520, 720, 975, 255);
        addRow("Form1", "label", "Label10", -1, "Feed path", 1680, 840, 1335, 255);
        addRow("Form1", "text box", "Text9", -1, sp, 3360, 840, 1935, 285);
        addRow("Form1", "label", "Label11", -1, "Feed password", 1680, 1080, 1335, 255);
        // Empty, so that what is typed into it is the password.
        addRow("Form1", "masked text box", "Text10", -1, QString(), 3360, 1080, 1935, 285);
        addRow("Form1", "label", "Label14", -1, "Variables:", 1680, 1440, 855, 255);
        addRow("Form1", "label", "Label15", -1, "", 2520, 1440, 2775, 375);
        addRow("Form1", "button", "Command7", -1, "Setup Variables", 5520, 1440, 855, 495);
        // A line of no height, drawn one pixel high.
        addRow("Form1", "line", "Line1", -1, "", 1680, 2160, 4800, 0);
        addRow("Form1", "label", "Label7", -1, "Device Settings", 1680, 2400, 1215, 255);
        addRow("Form1", "button", "Command8", -1, "Save", 3000, 2400, 975, 255);
        addRow("Form1", "label", "Label3", -1, "COM port", 1800, 2760, 1095, 255);
        // This box stands at 2730, 30 twips above its label and the Port Speed box at 2760. At 96
        // dpi that is 2 pixels, enough to fail the test if the row were lined up.
        addRow("Form1", "text box", "comport", -1, sp, 3000, 2730, 495, 285);
        addRow("Form1", "label", "Label4", -1, "Port Speed", 3720, 2760, 1095, 255);
        addRow("Form1", "text box", "Text7", -1, sp, 4680, 2760, 855, 285);
        addRow("Form1", "label", "Label1", -1, "Interval (minutes)", 1680, 3120, 1335, 255);
        addRow("Form1", "text box", "Text1", -1, sp, 3000, 3120, 495, 285);
        addRow("Form1", "label", "Label5", -1, "Time Out (s)", 3720, 3120, 1095, 255);
        addRow("Form1", "text box", "Text5", -1, sp, 4680, 3120, 615, 285);
        addRow("Form1", "label", "Label2", -1, "Trigger Character", 1680, 3480, 1335, 255);
        addRow("Form1", "text box", "Text3", -1, sp, 3000, 3480, 495, 285);
        addRow("Form1", "label", "Label16", -1, "Status info:", 3720, 3600, 975, 255);
        addRow("Form1", "label", "Label19", -1, "Variable delimiter", 1680, 3840, 1215, 255);
        addRow("Form1", "text box", "Text4", -1, sp, 3000, 3840, 495, 285);
        addRow("Form1", "label", "statusarea", -1, "", 3720, 3840, 2415, 735);
        addRow("Form1", "label", "Label18", -1, "End of data character", 1320, 4200, 1575, 255);
        addRow("Form1", "text box", "Text2", -1, sp, 3000, 4200, 495, 285);

        // Form2 (its text is written by the Help command; see the Help tests).
        addRow("Form2", "label", "Label1", -1, HelpWindow::helpText(), 120, 120, 5295, 5655);

        // Form3
        addRow("Form3", "multi-line text box", "Text1", -1, "", 120, 120, 5535, 5415);

        // Form4
        addRow("Form4", "label", "Label1", -1, "Variables, ordered as they arrive from device.",
               120, 120, 3495, 255);
        addRow("Form4", "label", "Label2", -1, "Use       Nimbrel incoming name", 360, 480, 2895,
               255);
        // The five pairs are 360 twips apart, at 720, 1080, 1440, 1800 and 2160. The last text box
        // ends at 2445, above the buttons at 2640.
        for (int i = 0; i < 5; ++i) {
            // The caption is "Check1" on all five boxes. At 255 twips, 17 pixels at 96 dpi, the
            // width leaves it hardly any room, yet the text is still compared.
            addRow("Form4", "check box", "Check1", i, "Check1", 480, 720 + 360 * i, 255, 255);
            addRow("Form4", "text box", "Text1", i, "", 960, 720 + 360 * i, 1695, 285);
        }
        addRow("Form4", "button", "Command1", -1, "OK", 600, 2640, 975, 375);
        addRow("Form4", "button", "Command2", -1, "Cancel", 1800, 2640, 975, 375);
    }

    void controls()
    {
        QFETCH(QString, window);
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(QRect, twips);

        // client() has to come first, as the widgets of the other windows can be looked up only
        // once their window has been opened.
        QWidget *w = control(client(window), name, index);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(kindOf(w), kind);
        QCOMPARE(textOf(w), text);
        // The comparison is made in whole pixels because the table's twips need not survive the
        // way there and back. At 120 dpi a pixel is 12 twips, so 1215 twips would be 101.25
        // pixels, and neither 101 (1212) nor 102 (1224) gives 1215 again.
        QRect expected = expectedPixels(w, twips);
        // The table gives the line a height of 0, which converts to 0 pixels, so the single pixel
        // it is drawn with has to be put in by hand.
        if (kind == QLatin1String("line"))
            expected.setHeight(1);
        // Worked out for the message below, so that a failure can be read against the table's own
        // unit.
        const QRect t = twipsRect(w);
        QVERIFY2(w->geometry() == expected,
                 qPrintable(QStringLiteral("at %1, %2 sized %3 x %4 twips")
                                .arg(t.x())
                                .arg(t.y())
                                .arg(t.width())
                                .arg(t.height())));
    }

    // Nothing else stands in the windows than the controls of the table.
    void controlCounts_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<int>("count");
        // One for each Form1 row of the table: 11 text boxes, 7 buttons, 17 labels and the line.
        QTest::newRow("Form1") << "Form1" << 36;
        QTest::newRow("Form2") << "Form2" << 1;
        QTest::newRow("Form3") << "Form3" << 1;
        // Two labels, five check boxes, five text boxes and two buttons.
        QTest::newRow("Form4") << "Form4" << 14;
    }

    void controlCounts()
    {
        QFETCH(QString, window);
        QFETCH(int, count);
        // A null name matches children of whatever name, including nameless ones. The search stays
        // with direct children for the same reason as in control().
        QCOMPARE(
            client(window)->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(),
            count);
    }

    void windows_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("clientTwips");
        // The sizes are those of the client area without the menu bar or the frame, which is why
        // the test below measures the area and not the whole window.
        QTest::newRow("Form1") << "Form1"
                               << "NimbrelGate" << QSize(6615, 4725);
        QTest::newRow("Form2") << "Form2"
                               << "Help" << QSize(6000, 6195);
        QTest::newRow("Form3") << "Form3"
                               << "Debug window" << QSize(5820, 5670);
        QTest::newRow("Form4") << "Form4"
                               << "Variable setup" << QSize(3660, 3180);
    }

    void windows()
    {
        QFETCH(QString, window);
        QFETCH(QString, caption);
        QFETCH(QSize, clientTwips);
        (*m_main)->show();
        // The main window is shown and exposed before client() opens one of the others, so the
        // checks below run in the order a user would cause.
        QVERIFY(QTest::qWaitForWindowExposed(m_main->window.get()));
        QWidget *area = client(window);
        // For the main form this climbs from the central widget to the window around it. The other
        // three are windows themselves, so window() gives back the same widget.
        QWidget *top = area->window();
        QCOMPARE(top->objectName(), window);
        QCOMPARE(top->windowTitle(), caption);
        QVERIFY(top->isVisible());
        QVERIFY(top->isWindow());
        // Non-modal means that an open Help, debug or setup window does not block the main window.
        QCOMPARE(top->windowModality(), Qt::NonModal);
        QCOMPARE(area->size(), twipsSize(area, clientTwips.width(), clientTwips.height()));
        if (window == QLatin1String("Form1")) {
            // The menu bar stands above the client area, inside the window.
            auto *main = static_cast<QMainWindow *>(top);
            // A native menu bar would be drawn by the desktop outside the window, and the two
            // height checks below would have nothing to measure.
            QVERIFY(!main->menuBar()->isNativeMenuBar());
            // The client area starts right under the bar, and the window is exactly the two
            // heights together, so nothing else, such as a status bar, takes up room.
            QCOMPARE(area->y(), main->menuBar()->height());
            QCOMPARE(top->height(), main->menuBar()->height() + area->height());
        }
    }

    // Resizing the windows moves and resizes nothing inside them.
    void nothingMovesWithTheWindow()
    {
        // All four windows are open together in this test, as the calls use one main window and
        // nothing closes a window in between.
        QWidget *windows[] = {client(QStringLiteral("Form1")), client(QStringLiteral("Form2")),
                              client(QStringLiteral("Form3")), client(QStringLiteral("Form4"))};
        for (QWidget *area : windows) {
            QList<QRect> before;
            const auto children =
                area->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
            // The places are noted before the first resize, and both later rounds compare with
            // these same values, so a drift that builds up would show too.
            for (QWidget *c : children)
                before.append(c->geometry());
            // First 200 x 150 larger, later 300 x 250 smaller, so the window ends 100 x 100 below
            // its first size. Both directions matter, as a layout may stretch its contents in one
            // and squeeze them in the other.
            area->window()->resize(area->window()->size() + QSize(200, 150));
            // A layout does its work when resize events and layout requests are delivered. Without
            // this the geometry could be read before anything had the chance to move.
            QCoreApplication::processEvents();
            for (int i = 0; i < children.size(); ++i)
                QCOMPARE(children[i]->geometry(), before[i]);
            area->window()->resize(area->window()->size() - QSize(300, 250));
            QCoreApplication::processEvents();
            for (int i = 0; i < children.size(); ++i)
                QCOMPARE(children[i]->geometry(), before[i]);
        }
    }

    void menuBar()
    {
        QMenuBar *bar = (*m_main)->menuBar();
        const QList<QAction *> top = bar->actions();
        // Four entries in a fixed order: the File menu at 0 and the three commands at 1 to 3,
        // which is the offset used in the loop below.
        QCOMPARE(top.size(), 4);
        QCOMPARE(top[0]->text(), QStringLiteral("File"));
        QVERIFY(top[0]->menu());
        QCOMPARE(top[0]->menu()->objectName(), QStringLiteral("file"));
        // Debug, Readings and Help are commands on the bar itself, without shortcuts.
        const char *commands[][2] = {
            {"Debug", "debug"}, {"Readings", "readings"}, {"Help", "Help"}};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(top[1 + i]->text(), QLatin1String(commands[i][0]));
            QCOMPARE(top[1 + i]->objectName(), QLatin1String(commands[i][1]));
            // Without a menu of its own, the entry runs its command directly when it is clicked.
            QVERIFY(!top[1 + i]->menu());
            QVERIFY(top[1 + i]->shortcut().isEmpty());
        }

        const QList<QAction *> items = top[0]->menu()->actions();
        QCOMPARE(items.size(), 3);
        const char *names[] = {"savefeedset", "savedevset", "exitquit"};
        const char *captions[] = {"Save feed settings", "Save device settings", "Exit"};
        for (int i = 0; i < 3; ++i) {
            // The object names matter beyond this test: the tests of the main window find these
            // commands by name.
            QCOMPARE(items[i]->objectName(), QLatin1String(names[i]));
            QCOMPARE(items[i]->text(), QLatin1String(captions[i]));
        }
    }

    // No access key, no shortcut, no default button, in any window.
    void noShortcutsAnywhere()
    {
        QList<QWidget *> windows;
        // Opens all four windows, so that what follows searches each one with its contents.
        for (const char *w : {"Form1", "Form2", "Form3", "Form4"})
            windows.append(client(QLatin1String(w))->window());
        for (QWidget *window : windows) {
            // These searches go through all levels, unlike those for the layout, so a shortcut on
            // a nested widget is found as well.
            QVERIFY(window->findChildren<QShortcut *>().isEmpty());
            for (QAction *action : window->findChildren<QAction *>()) {
                QVERIFY2(action->shortcuts().isEmpty(), qPrintable(action->text()));
                // mnemonic() reads the access key out of a caption: "&File" would give Alt+F. Such
                // a key does not show up in shortcuts(), so it is checked separately.
                QVERIFY2(QKeySequence::mnemonic(action->text()).isEmpty(),
                         qPrintable(action->text()));
            }
            for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
                QVERIFY2(b->shortcut().isEmpty(), qPrintable(b->objectName()));
                // Stricter than the shortcut check: even a doubled ampersand, which Qt draws as a
                // single one without an access key, is not allowed in a caption.
                QVERIFY2(!b->text().contains(QLatin1Char('&')), qPrintable(b->objectName()));
                if (auto *push = qobject_cast<QPushButton *>(b)) {
                    QVERIFY2(!push->isDefault(), qPrintable(b->objectName()));
                    // Qt switches autoDefault on for push buttons inside a QDialog, and Enter then
                    // presses the one with the focus. In such a window it has to be switched off
                    // explicitly.
                    QVERIFY2(!push->autoDefault(), qPrintable(b->objectName()));
                }
            }
            for (QLabel *l : window->findChildren<QLabel *>()) {
                // Plain text keeps markup in a label's text from being interpreted.
                QCOMPARE(l->textFormat(), Qt::PlainText);
                QVERIFY(l->wordWrap());
                // An ampersand in a label becomes an access key for its buddy, so having no buddy
                // closes that way as well.
                QVERIFY(!l->buddy());
            }
        }
    }

    void textBoxesHaveNoLengthLimit()
    {
        QLineEdit *box = (*m_main)->box(Setting::MemberSignIn);
        // QLineEdit cuts its text at 32767 characters unless its maximum is raised. With 100000
        // the text would come back shortened if the default were still in force.
        const QString longText(100000, QLatin1Char('m'));
        box->setText(longText);
        QCOMPARE((*m_main)->setting(Setting::MemberSignIn), longText);
    }

    void icon()
    {
        const QIcon icon = appIcon();
        QVERIFY(!icon.isNull());
        // The two sizes must be present as such: pixmap() can shrink a larger picture, so asking
        // it for 16 x 16 would not prove that one exists.
        QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
        const QString dir = QStringLiteral(NIMBREL_SCREENSHOT_DIR);
        // Creates the folder when needed and succeeds when it is there already. If it cannot be
        // made, the save below returns false and fails the test.
        QDir().mkpath(dir);
        QVERIFY(icon.pixmap(128).save(dir + QStringLiteral("/icon-128.png")));
    }

    void screenshots()
    {
        (*m_main)->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_main->window.get()));
        saveScreenshot(m_main->window.get(), QStringLiteral("main-window"));
        for (const char *w : {"Form2", "Form3", "Form4"}) {
            QWidget *top = client(QLatin1String(w))->window();
            // Waits until the window is really on the screen, as a picture taken earlier might not
            // show its finished contents.
            QVERIFY(QTest::qWaitForWindowExposed(top));
            saveScreenshot(top, QLatin1String(w));
        }
    }
};

QTEST_MAIN(TestLayouts)
#include "TestLayouts.moc"
