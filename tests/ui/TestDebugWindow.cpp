// The Debug window and the diagnostic log: dropped while the window is not shown, newest
// first, the operator's edits part of it, minimised still receiving, and bounded.

#include "tests/ui/UiTestSupport.h"

#include "ui/DebugWindow.h"
#include "ui/MainWindow.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace nimbrel;
using namespace nimbrel::test;

class TestDebugWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestWindow> m_w;
    MainWindow &main() { return **m_w; }

    DebugWindow *openFromMenu()
    {
        main().findChild<QAction *>(QStringLiteral("debug"))->trigger();
        return main().debugWindow();
    }

private slots:
    void init() { m_w = std::make_unique<TestWindow>(); }
    void cleanup() { m_w.reset(); }

    void droppedWhileNeverShown()
    {
        QVERIFY(!main().debugWindowVisible());
        main().debugMessage(QStringLiteral("lost"));
        DebugWindow *debug = openFromMenu();
        QVERIFY(debug);
        QVERIFY(main().debugWindowVisible());
        QCOMPARE(debug->windowTitle(), QStringLiteral("Debug window"));
        QCOMPARE(debug->logText(), QString());
    }

    // Test shows its exchange: with the Debug window closed, it opens first, so the log
    // begins with the request; an open window is left as it is.
    void testCommandOpensTheDebugWindow()
    {
        main().setSetting(Setting::BackendLocation, QStringLiteral("http://127.0.0.1:1/t"));
        QVERIFY(!main().debugWindowVisible());
        main().findChild<QPushButton *>(QStringLiteral("Command4"))->click();
        QVERIFY(main().debugWindowVisible());
        QVERIFY(main().debugWindow()->logText().startsWith(QStringLiteral("POST /t HTTP/1.0\r\n")));
        DebugWindow *first = main().debugWindow();
        main().findChild<QPushButton *>(QStringLiteral("Command4"))->click();
        QCOMPARE(main().debugWindow(), first);
    }

    void newestFirstEachEndedByCrLf()
    {
        openFromMenu();
        main().debugMessage(QStringLiteral("Started"));
        QCOMPARE(main().debugWindow()->logText(), QStringLiteral("Started\r\n"));
        main().debugMessage(QStringLiteral("Requesting packet"));
        main().debugMessage(QString());
        QCOMPARE(main().debugWindow()->logText(),
                 QStringLiteral("\r\nRequesting packet\r\nStarted\r\n"));
    }

    // A request text stands as one block in its own line order, above older messages.
    void multiLineMessageIsOneBlock()
    {
        openFromMenu();
        main().debugMessage(QStringLiteral("older"));
        const QString request =
            QStringLiteral("POST /backend HTTP/1.0\r\nHost: example\r\n\r\nuser=a");
        main().debugMessage(request);
        QCOMPARE(main().debugWindow()->logText(), request + QStringLiteral("\r\nolder\r\n"));
        // A reply in two pieces: the later piece above the earlier one.
        main().debugMessage(QStringLiteral("HTTP/1.0 200 OK\r\n"));
        main().debugMessage(QStringLiteral("OK"));
        QVERIFY(main().debugWindow()->logText().startsWith(
            QStringLiteral("OK\r\nHTTP/1.0 200 OK\r\n\r\nPOST")));
    }

    void operatorEditsArePartOfTheLog()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("first"));
        QPlainTextEdit *box = debug->logBox();
        QVERIFY(!box->isReadOnly());
        QTextCursor end = box->textCursor();
        end.movePosition(QTextCursor::End);
        box->setTextCursor(end);
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("my note"));
        main().debugMessage(QStringLiteral("second"));
        QCOMPARE(debug->logText(), QStringLiteral("second\r\nfirst\r\nmy note"));
        // Deleting all text starts the log afresh.
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        main().debugMessage(QStringLiteral("third"));
        QCOMPARE(debug->logText(), QStringLiteral("third\r\n"));
    }

    void showingAgainKeepsTheText()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("kept"));
        QCOMPARE(openFromMenu(), debug);
        QCOMPARE(debug->logText(), QStringLiteral("kept\r\n"));
    }

    void minimisedStillReceives()
    {
        DebugWindow *debug = openFromMenu();
        debug->showMinimized();
        QCoreApplication::processEvents();
        QVERIFY(main().debugWindowVisible());
        main().debugMessage(QStringLiteral("while minimised"));
        QCOMPARE(debug->logText(), QStringLiteral("while minimised\r\n"));
    }

    // The close box discards the window and its text; messages are dropped until it is
    // shown again, and then it starts empty.
    void closedWindowIsDiscarded()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("gone"));
        QPointer<DebugWindow> watch(debug);
        QVERIFY(debug->close());
        processDeferredDeletes();
        QVERIFY(watch.isNull());
        QVERIFY(!main().debugWindowVisible());
        main().debugMessage(QStringLiteral("dropped"));
        QCOMPARE(openFromMenu()->logText(), QString());
    }

    void newestInView()
    {
        DebugWindow *debug = openFromMenu();
        debug->show();
        QVERIFY(QTest::qWaitForWindowExposed(debug));
        for (int i = 0; i < 300; ++i)
            main().debugMessage(QStringLiteral("message %1").arg(i));
        QCOMPARE(debug->logBox()->verticalScrollBar()->value(), 0);
        QVERIFY(debug->logBox()->verticalScrollBar()->isVisible());
        QVERIFY(!debug->logBox()->horizontalScrollBar()->isVisible());
        const QString longLine(2000, QLatin1Char('w'));
        main().debugMessage(longLine); // wraps, no horizontal scrolling
        QVERIFY(!debug->logBox()->horizontalScrollBar()->isVisible());
        saveScreenshot(debug, QStringLiteral("Form3-messages"));
    }

    // Past the bound the oldest text, at the bottom, gives way in whole lines.
    void bounded()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("oldest"));
        const QString line = QString(1000, QLatin1Char('x'));
        int given = 0;
        while (given < 2 * DebugWindow::kLogBound) {
            main().debugMessage(line + QString::number(given));
            given += line.size();
        }
        main().debugMessage(QStringLiteral("newest"));
        const QString log = debug->logText();
        QVERIFY(log.startsWith(QStringLiteral("newest\r\n") + line));
        QVERIFY(!log.contains(QStringLiteral("oldest")));
        QVERIFY(log.endsWith(QStringLiteral("\r\n")));
        const int characters = debug->logBox()->document()->characterCount() - 1;
        QVERIFY2(characters <= DebugWindow::kLogBound, qPrintable(QString::number(characters)));
        QVERIFY(characters > DebugWindow::kLogBound - 2 * line.size());
        // Every line left is whole.
        const QStringList lines = log.split(QStringLiteral("\r\n"));
        for (int i = 1; i < lines.size() - 1; ++i)
            QCOMPARE(lines[i].left(line.size()), line);
    }

    // One message longer than the bound keeps its start and still ends with a line end.
    void oneHugeMessage()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("older"));
        main().debugMessage(QString(DebugWindow::kLogBound + 5000, QLatin1Char('h')));
        const QString log = debug->logText();
        QVERIFY(log.endsWith(QStringLiteral("\r\n")));
        const QString kept = log.chopped(2);
        QCOMPARE(kept, QString(kept.size(), QLatin1Char('h')));
        QVERIFY(kept.size() <= DebugWindow::kLogBound);
        QVERIFY(kept.size() > DebugWindow::kLogBound - 2 * DebugWindow::kDisplayLineLength);
    }

    // A line longer than the box shows at once is still one line of the log, and the
    // operator's line breaks stay line ends.
    void longLinesStayWhole()
    {
        DebugWindow *debug = openFromMenu();
        main().debugMessage(QStringLiteral("older"));
        QString line;
        for (int i = 0; line.size() < 3 * DebugWindow::kDisplayLineLength + 7; ++i)
            line += QString::number(i) + QLatin1Char(' ');
        const QString message = QStringLiteral("head\r\n") + line + QStringLiteral("\nLF\rCR");
        main().debugMessage(message);
        QCOMPARE(debug->logText(),
                 QStringLiteral("head\r\n") + line + QStringLiteral("\r\nLF\r\nCR\r\nolder\r\n"));
        // Enter typed in the middle of the long line breaks it there.
        QTextCursor cursor = debug->logBox()->textCursor();
        cursor.setPosition(debug->logBox()->document()->findBlockByNumber(1).position() + 2);
        debug->logBox()->setTextCursor(cursor);
        debug->logBox()->setFocus();
        QTest::keyClick(debug->logBox(), Qt::Key_Return);
        QCOMPARE(debug->logText(), QStringLiteral("head\r\n") + line.left(2) +
                                       QStringLiteral("\r\n") + line.mid(2) +
                                       QStringLiteral("\r\nLF\r\nCR\r\nolder\r\n"));
        // Shift+Enter puts a line break inside a line: a line end of the log as well.
        QTest::keyClick(debug->logBox(), Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(debug->logText().startsWith(QStringLiteral("head\r\n") + line.left(2) +
                                            QStringLiteral("\r\n\r\n") + line.mid(2, 10)));
    }
};

QTEST_MAIN(TestDebugWindow)
#include "TestDebugWindow.moc"
