// The Help window: the 21 lines exactly, written afresh at every Help command.

#include "tests/ui/UiTestSupport.h"

#include "BuildConfig.h"
#include "ui/HelpWindow.h"
#include "ui/MainWindow.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// Tests the Help window through the real menu command. expectedHelpText() builds the wording from
// literals of its own plus the built-in host, so a slip in the program's text shows up as a
// difference. help() triggers the command and hands back the label that the tests read. A new main
// window is made before each test, so the absence of Help at the start can be checked and no test
// sees a Help window left by another.
QString expectedHelpText()
{
    const QString backend =
        QStringLiteral("http://") + QLatin1String(kServiceHost) + QStringLiteral("/backend");
    return QStringLiteral(
               "Nimbrel data gateway\r\n"
               "Simple serial port/USB datalogger.\r\n"
               "See Nimbrel for device schematics and firmware.\r\n"
               "\r\n"
               "Use:\r\n"
               "Start/Stop: Press to start and stop data aquisition.\r\n"
               "File: choose a file to save CSV formatted data.(not implemented in alpha)\r\n"
               "\r\n"
               "Nimbrel settings:\r\n"
               "Backend location: data logger backend address (") +
           backend +
           QStringLiteral(
               ").\r\n"
               "Member sign-in: your Nimbrel username.\r\n"
               "Feed path: the path assigned to your feed on Nimbrel.\r\n"
               "Feed password: the password you gave your feed on the Nimbrel setup page.\r\n"
               "Variables:enter the variable path assigned to each variable, ordered as they "
               "appear in the device data packet.\r\n"
               "\r\n"
               "Device settings:\r\n"
               "Interval: how often to take measurements.\r\n"
               "Time Out: how long to wait for the device to respond before giving up.\r\n"
               "Trigger Character: this is sent to the device to trigger a reading.\r\n"
               "Value delimiter: the character that seperates multiple data readings "
               "(example: 27.8,28.9,30.1).\r\n"
               "End of data character: ASCII code for the character indicating the end of a "
               "data packet.");
}

} // namespace

class TestHelpWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestWindow> m_w;
    // The first star opens the unique_ptr, the second is TestWindow's own operator giving the
    // MainWindow. It may be used only between init() and cleanup().
    MainWindow &main() { return **m_w; }

    QLabel *help()
    {
        main().findChild<QAction *>(QStringLiteral("Help"))->trigger();
        // Gives null when the command left no window, so a caller can fail with QVERIFY before it
        // reads the label.
        return main().helpWindow() ? main().helpWindow()->label() : nullptr;
    }

private slots:
    void init() { m_w = std::make_unique<TestWindow>(); }
    void cleanup() { m_w.reset(); }

    void notThereAtStart() { QVERIFY(!main().helpWindow()); }

    void twentyOneLines()
    {
        QLabel *label = help();
        QVERIFY(label);
        QVERIFY(main().helpWindow()->isVisible());
        QCOMPARE(main().helpWindow()->windowTitle(), QStringLiteral("Help"));
        QCOMPARE(label->objectName(), QStringLiteral("Label1"));
        QCOMPARE(label->text(), expectedHelpText());
        const QStringList lines = label->text().split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 21);
        for (int empty : {3, 7, 14})
            QVERIFY(lines[empty].isEmpty());
        // A lone \n at the end would not change the number of \r\n parts, so it needs a check of
        // its own.
        QVERIFY(!label->text().endsWith(QLatin1Char('\n')));
        // Shown as plain text that wraps; not editable or selectable.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
        QCOMPARE(label->textInteractionFlags(), Qt::NoTextInteraction);
        QVERIFY(QTest::qWaitForWindowExposed(main().helpWindow()));
        saveScreenshot(main().helpWindow(), QStringLiteral("Form2-help"));
    }

    // Help again, with its window still open or after it was closed: the same text.
    void sameTextAtTheNextHelp_data()
    {
        QTest::addColumn<bool>("closeFirst");
        QTest::newRow("second Help") << false;
        QTest::newRow("closed, then Help") << true;
    }

    void sameTextAtTheNextHelp()
    {
        QFETCH(bool, closeFirst);
        QLabel *first = help();
        QVERIFY(first);
        if (closeFirst) {
            // The QPointer turns null when the window object is destroyed. That tells a deleted
            // window from one that is merely hidden, which the getter alone could not show.
            QPointer<HelpWindow> watch(main().helpWindow());
            QVERIFY(main().helpWindow()->close());
            // The deletion may still be queued when close() returns, so it is carried out here
            // before the pointer is looked at.
            processDeferredDeletes();
            QVERIFY(watch.isNull());
            QVERIFY(!main().helpWindow());
        }
        QLabel *second = help();
        QVERIFY(second);
        // With the window left open the command must reuse it, label included. After a close,
        // first may point to a deleted label, so it is not compared.
        if (!closeFirst)
            QCOMPARE(second, first);
        QCOMPARE(second->text(), expectedHelpText());
    }

    // Line 10 carries the built-in address, whatever the Backend Location box holds.
    void lineTenIsTheBuiltInAddress()
    {
        // The typed address differs from the built-in one in host, port and path, so a Help text
        // that read the box would fail the comparison below.
        typeInto(main().box(Setting::BackendLocation),
                 QStringLiteral("http://127.0.0.1:8080/mine"));
        const QStringList lines = help()->text().split(QStringLiteral("\r\n"));
        QCOMPARE(lines[9],
                 QStringLiteral("Backend location: data logger backend address (http://") +
                     QLatin1String(kServiceHost) + QStringLiteral("/backend)."));
    }
};

QTEST_MAIN(TestHelpWindow)
#include "TestHelpWindow.moc"
