// The Readings window on real widgets: the table of last values, one curve per numeric
// variable growing point by point, text values counted as left out, the spans, the post
// texts, and a window closed and opened again over the readings the model kept.

#include "tests/support/GatewayInternals.h"
#include "tests/ui/UiTestSupport.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/PtyPair.h"
#include "ui/ReadingsModel.h"
#include "ui/ReadingsWindow.h"

#include <QAction>
#include <QChart>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QLineSeries>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QValueAxis>

#include <cmath>
#include <memory>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

const QDateTime kStart(QDate(2026, 12, 22), QTime(10, 0));

QStringList column(QTableWidget *table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return texts;
}

// Lets an open window take in what the model got.
void settle()
{
    QCoreApplication::processEvents();
}

} // namespace

class TestReadingsWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<ReadingsModel> m_model;
    QPointer<ReadingsWindow> m_window;

    ReadingsWindow *open()
    {
        m_window = new ReadingsWindow(*m_model);
        m_window->show();
        return m_window;
    }

    int idOf(const QString &label) const
    {
        for (int id = 0; id < m_model->variableCount(); ++id)
            if (m_model->variable(id).label == label)
                return id;
        return -1;
    }

    int pointsOf(const QString &label) const
    {
        QLineSeries *series = m_window->series(idOf(label));
        return series ? series->count() : -1;
    }

    // One reading a minute from kStart on: temp a number, rh a number but for "ERR" every
    // tenth minute, state always text.
    void feedMinutes(int from, int to)
    {
        const QStringList names{QStringLiteral("temp"), QStringLiteral("rh"),
                                QStringLiteral("state")};
        for (int minute = from; minute < to; ++minute) {
            const QString rh =
                minute % 10 == 5 ? QStringLiteral("ERR") : QString::number(40 + minute % 7) + ",5";
            m_model->addReading({names,
                                 {QString::number(20 + 0.1 * minute), rh, QStringLiteral("run")},
                                 kStart.addSecs(60 * minute)});
        }
    }

private slots:
    void init() { m_model = std::make_unique<ReadingsModel>(); }
    void cleanup()
    {
        delete m_window.data();
        m_model.reset();
    }

    void tableShowsNamesAndLastValues()
    {
        ReadingsWindow *window = open();
        QCOMPARE(window->windowTitle(), QStringLiteral("Readings"));
        QCOMPARE(window->objectName(), QStringLiteral("Readings"));
        QVERIFY(window->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(window->table()->rowCount(), 0);
        QCOMPARE(window->lastPostLabel()->text(), QStringLiteral("Last post: none"));
        feedMinutes(0, 3);
        settle();
        QTableWidget *table = window->table();
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Variable"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Last value"));
        QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("Time"));
        QCOMPARE(column(table, 0), QStringList({QStringLiteral("temp"), QStringLiteral("rh"),
                                                QStringLiteral("state")}));
        QCOMPARE(column(table, 1), QStringList({QStringLiteral("20.2"), QStringLiteral("42,5"),
                                                QStringLiteral("run")}));
        QCOMPARE(column(table, 2), QStringList(3, QStringLiteral("2026-12-22 10:02:00")));
        // The slots set up again: the rows follow the newest reading.
        m_model->addReading(
            {{QStringLiteral("level")}, {QStringLiteral("7")}, kStart.addSecs(200)});
        settle();
        QCOMPARE(column(table, 0), QStringList({QStringLiteral("level")}));
        QCOMPARE(column(table, 2), QStringList({QStringLiteral("2026-12-22 10:03:20")}));
    }

    void postTexts()
    {
        ReadingsWindow *window = open();
        QCOMPARE(window->postCountsLabel()->text(),
                 QStringLiteral("Accepted since Start: 0   Not posted: 0"));
        m_model->setCounts(12, 1);
        m_model->postAccepted(200, QStringLiteral("OK"), false, kStart.addSecs(75));
        settle();
        QCOMPARE(window->postCountsLabel()->text(),
                 QStringLiteral("Accepted since Start: 12   Not posted: 1"));
        QCOMPARE(window->lastPostLabel()->text(),
                 QStringLiteral("Last post: 200 OK at 2026-12-22 10:01:15"));
        m_model->postFailed(QStringLiteral("Could not connect"), kStart.addSecs(135));
        m_model->setCounts(0, 0);
        settle();
        QCOMPARE(window->postCountsLabel()->text(),
                 QStringLiteral("Accepted since Start: 0   Not posted: 0"));
        QCOMPARE(window->lastPostLabel()->text(),
                 QStringLiteral("Last post: Could not connect at 2026-12-22 10:02:15"));
    }

    // One curve per variable with numbers, a point per number; text is counted, not drawn.
    void oneCurvePerNumericVariable()
    {
        feedMinutes(0, 30); // kept before the window opens
        ReadingsWindow *window = open();
        QCOMPARE(window->chart()->series().size(), 2);
        QCOMPARE(pointsOf(QStringLiteral("temp")), 30);
        QCOMPARE(pointsOf(QStringLiteral("rh")), 27);
        QVERIFY(!window->series(idOf(QStringLiteral("state"))));
        QCOMPARE(window->series(idOf(QStringLiteral("rh")))->name(), QStringLiteral("rh"));
        const QPointF last = window->series(idOf(QStringLiteral("rh")))->points().last();
        QCOMPARE(qint64(last.x()), kStart.addSecs(29 * 60).toMSecsSinceEpoch());
        QCOMPARE(last.y(), 41.5);
        QCOMPARE(window->leftOutShown(), 33);
        QCOMPARE(window->leftOutLabel()->text(), QStringLiteral("Left out (not numbers): 33"));
    }

    // The legend reads a series name as markup; a variable's name shows as it was set up.
    void legendShowsNamesLiterally()
    {
        ReadingsWindow *window = open();
        const QStringList names{QStringLiteral("<b>rain</b>"), QStringLiteral("t<24h"),
                                QStringLiteral("a&amp;b")};
        m_model->addReading({names, {"1", "2", "3"}, kStart});
        settle();
        window->chart()->resize(700, 400);
        settle();
        QStringList shown;
        for (QGraphicsItem *item : window->chart()->scene()->items()) {
            if (auto *text = dynamic_cast<QGraphicsTextItem *>(item);
                text && text->isVisible() && !text->toPlainText().isEmpty())
                shown << text->toPlainText();
        }
        for (const QString &name : names)
            QVERIFY2(shown.contains(name), qPrintable(shown.join(QStringLiteral(" | "))));
    }

    // A new reading appends its points; the axes stay while it falls inside them.
    void newReadingIsAppended()
    {
        feedMinutes(0, 12);
        ReadingsWindow *window = open();
        QLineSeries *temp = window->series(idOf(QStringLiteral("temp")));
        QSignalSpy added(temp, &QXYSeries::pointAdded);
        QSignalSpy replaced(temp, &QXYSeries::pointsReplaced);
        QSignalSpy timeRange(window->timeAxis(), &QDateTimeAxis::rangeChanged);
        QSignalSpy valueRange(window->valueAxis(), &QValueAxis::rangeChanged);
        feedMinutes(12, 13);
        QCOMPARE(temp->count(), 12); // not before the event loop runs
        settle();
        QCOMPARE(window->series(idOf(QStringLiteral("temp"))), temp);
        QCOMPARE(temp->count(), 13);
        QCOMPARE(added.size(), 1);
        QCOMPARE(replaced.size(), 0);
        QCOMPARE(timeRange.size(), 0);
        QCOMPARE(valueRange.size(), 0);
        // Several readings before the window catches up go in at once.
        feedMinutes(13, 20);
        settle();
        QCOMPARE(temp->count(), 20);
        QCOMPARE(replaced.size(), 1);
        QCOMPARE(window->leftOutShown(), 22);
    }

    void spans_data()
    {
        QTest::addColumn<int>("span");
        QTest::addColumn<QTime>("end");
        QTest::addColumn<qint64>("widthMs");
        QTest::addColumn<int>("tempPoints");
        QTest::addColumn<int>("leftOut");
        QTest::addColumn<int>("leftOutAfter"); // once the axis moved on

        // 150 readings, one a minute from 10:00 to 12:29; the axis ends at the next tick.
        // 10 minutes: 12:20 to 12:29, with "ERR" at 12:25.
        QTest::newRow("10 minutes") << 0 << QTime(12, 30) << qint64(600000) << 10 << 11 << 9;
        // 1 hour: 11:30 to 12:29, with "ERR" at 11:35, 11:45, ... 12:25.
        QTest::newRow("1 hour") << 1 << QTime(12, 30) << qint64(3600000) << 60 << 66 << 55;
        QTest::newRow("24 hours") << 2 << QTime(16, 0) << qint64(86400000) << 150 << 165 << 165;
    }

    void spans()
    {
        QFETCH(int, span);
        QFETCH(QTime, end);
        QFETCH(qint64, widthMs);
        QFETCH(int, tempPoints);
        QFETCH(int, leftOut);
        QFETCH(int, leftOutAfter);
        feedMinutes(0, 150);
        ReadingsWindow *window = open();
        QCOMPARE(window->span(), ReadingsWindow::Span::OneHour);
        QCOMPARE(window->spanBox()->currentText(), QStringLiteral("1 hour"));
        QCOMPARE(window->spanBox()->count(), 3);
        window->spanBox()->setCurrentIndex(span);
        QCOMPARE(int(window->span()), span);
        const QDateTime axisEnd(kStart.date(), end);
        QCOMPARE(window->timeAxis()->max(), axisEnd);
        QCOMPARE(window->timeAxis()->min().msecsTo(axisEnd), widthMs);
        QCOMPARE(pointsOf(QStringLiteral("temp")), tempPoints);
        QCOMPARE(window->leftOutShown(), leftOut);
        // A reading at the end moves the axis on by one tick; older points go.
        m_model->addReading({{QStringLiteral("temp")}, {QStringLiteral("30")}, axisEnd});
        settle();
        QVERIFY(window->timeAxis()->max() > axisEnd);
        QCOMPARE(window->timeAxis()->min().msecsTo(window->timeAxis()->max()), widthMs);
        const QList<QPointF> points = window->series(idOf(QStringLiteral("temp")))->points();
        QVERIFY(points.first().x() >= window->timeAxis()->min().toMSecsSinceEpoch());
        QCOMPARE(points.last(), QPointF(axisEnd.toMSecsSinceEpoch(), 30));
        QCOMPARE(window->leftOutShown(), leftOutAfter);
        QCOMPARE(window->leftOutLabel()->text(),
                 QStringLiteral("Left out (not numbers): %1").arg(leftOutAfter));
    }

    // A clock set two days ahead and put right: the plot starts afresh from the corrected
    // time, and what was stamped ahead is not on it nor scales its axis.
    void clockPutBackFromAhead()
    {
        ReadingsWindow *window = open();
        const QStringList names{QStringLiteral("a")};
        for (int i = 0; i < 3; ++i)
            m_model->addReading({names,
                                 {i == 0 ? QStringLiteral("x") : QStringLiteral("1000")},
                                 kStart.addDays(2).addSecs(60 * i)});
        settle();
        for (int minute = 0; minute < 180; ++minute) {
            m_model->addReading(
                {names, {QString::number(minute % 10)}, kStart.addSecs(60 * minute)});
            settle();
        }
        QLineSeries *a = window->series(idOf(QStringLiteral("a")));
        QCOMPARE(a->count(), 60);
        QCOMPARE(a->at(0).x(), qreal(kStart.addSecs(120 * 60).toMSecsSinceEpoch()));
        QCOMPARE(window->valueAxis()->max(), 10.0);
        QCOMPARE(window->leftOutShown(), 0);
    }

    // Closing discards the window; the readings stay with the model and a new window shows
    // them.
    void closedWindowIsDiscardedReadingsStay()
    {
        feedMinutes(0, 20);
        ReadingsWindow *window = open();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->close());
        processDeferredDeletes();
        QVERIFY(m_window.isNull());
        feedMinutes(20, 25); // while no window is open
        window = open();
        QCOMPARE(column(window->table(), 1).first(), QStringLiteral("22.4"));
        QCOMPARE(pointsOf(QStringLiteral("temp")), 25);
        QCOMPARE(pointsOf(QStringLiteral("rh")), 23);
        QCOMPARE(window->leftOutShown(), 27);
    }

    // Readings closer than a bucket: the curve keeps the lowest and the highest of each
    // bucket, in time order, whether they come one by one or at once.
    void bucketsKeepLowestAndHighest_data()
    {
        QTest::addColumn<bool>("oneByOne");
        QTest::newRow("one by one") << true;
        QTest::newRow("at once") << false;
    }

    void bucketsKeepLowestAndHighest()
    {
        QFETCH(bool, oneByOne);
        ReadingsWindow *window = open();
        window->setSpan(ReadingsWindow::Span::TenMinutes);
        QCOMPARE(ReadingsWindow::bucketMs(window->span()), 500);
        // Two buckets of half a second; "x" is left out but counted.
        const QStringList values{"5", "1", "9", "x", "4", "6", "6", "2", "8", "7"};
        for (int i = 0; i < values.size(); ++i) {
            m_model->addReading({{QStringLiteral("a")}, {values[i]}, kStart.addMSecs(100 * i)});
            if (oneByOne)
                settle();
        }
        settle();
        const qint64 t0 = kStart.toMSecsSinceEpoch();
        const QList<QPointF> expected{
            {qreal(t0 + 100), 1}, {qreal(t0 + 200), 9}, {qreal(t0 + 700), 2}, {qreal(t0 + 800), 8}};
        QCOMPARE(window->series(idOf(QStringLiteral("a")))->points(), expected);
        QCOMPARE(window->leftOutShown(), 1);
    }

    // The plot covers the readings the model keeps, no more, and stays within two points a
    // bucket however many readings come.
    void plotFollowsTheModelsBound()
    {
        ReadingsWindow *window = open();
        window->setSpan(ReadingsWindow::Span::TwentyFourHours);
        const qint64 width = ReadingsWindow::bucketMs(window->span());
        const QStringList names{QStringLiteral("a")};
        // The empty window's axis ends after now: readings from an hour ago are on it, whatever
        // the day and hour the test runs at. From a bucket's start, so that the first and the
        // last bucket hold more than one reading.
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(
            (QDateTime::currentMSecsSinceEpoch() - 3600 * 1000) / width * width);
        qint64 fed = 0;
        const auto feed = [&](qint64 count) {
            for (const qint64 end = fed + count; fed < end; ++fed)
                m_model->addReading(
                    {names, {QString::number(fed % 100)}, start.addMSecs(fed * 100)});
            settle();
        };
        const auto bucketOf = [width](qint64 ms) { return ms / width; };
        // Ten a second, so that the count bound is met within the day.
        feed(ReadingsModel::kMaxReadings + 50);
        QCOMPARE(m_model->firstKept(), 50);
        QLineSeries *a = window->series(idOf(QStringLiteral("a")));
        const qint64 buckets = bucketOf(m_model->timeOf(fed - 1)) -
                               bucketOf(m_model->timeOf(m_model->firstKept())) + 1;
        QCOMPARE(a->count(), 2 * buckets);
        QCOMPARE(bucketOf(qint64(a->at(0).x())), bucketOf(m_model->timeOf(m_model->firstKept())));
        // As many readings as a bucket holds: the oldest bucket goes with its readings.
        feed(width / 100);
        QCOMPARE(bucketOf(qint64(a->at(0).x())), bucketOf(m_model->timeOf(m_model->firstKept())));
        QVERIFY(a->count() <= 2 * buckets);
    }

    // Three variables over eight minutes, for a reviewer to look at.
    // Packets through the real gateway unit behind the main window (the test plays the device
    // on a pseudo-terminal, a server on 127.0.0.1 takes the posts): the window opened from the
    // menu shows what arrived.
    void throughTheRealGateway()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        HttpTestServer server;
        QVERIFY(server.start());
        TestWindow w;
        const QList<std::pair<Setting, QString>> texts = {
            {Setting::BackendLocation, QStringLiteral("http://127.0.0.1:%1/in").arg(server.port())},
            {Setting::MemberSignIn, QStringLiteral("m")},
            {Setting::FeedPath, QStringLiteral("f")},
            {Setting::ComPort, pty.slavePath()},
            {Setting::PortSpeed, QStringLiteral("9600")},
            {Setting::Interval, QStringLiteral("1")},
            {Setting::TimeOut, QStringLiteral("5")},
            {Setting::Trigger, QStringLiteral("33")},
            {Setting::Delimiter, QStringLiteral(";")},
            {Setting::EndOfData, QStringLiteral("13")}};
        for (const auto &[setting, text] : texts)
            w->setSetting(setting, text);
        const QStringList names{QStringLiteral("temp"), QStringLiteral("rh"),
                                QStringLiteral("state")};
        for (int i = 0; i < names.size(); ++i) {
            GatewayInternals::state(w->gateway()).slotTable[i].varUsed = VarFlag::fromNumber(1);
            GatewayInternals::state(w->gateway()).slotTable[i].varName = names[i];
        }
        w->show();
        w->findChild<QAction *>(QStringLiteral("readings"))->trigger();
        ReadingsWindow *readings = w->readingsWindow();
        QVERIFY(readings);
        QCOMPARE(readings->windowTitle(), QStringLiteral("Readings"));
        w->centralWidget()->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        QCOMPARE(pty.readBytes(1), QByteArray("!"));

        const QByteArray packets[] = {"21.5;40,5;run\r", "22.25;41;idle\r", "23;42;run\r"};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(pty.write(packets[i]));
            QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(),
                                      QStringLiteral("Total saved: %1").arg(i + 1), 10000);
        }
        settle();
        QCOMPARE(column(readings->table(), 0), names);
        QCOMPARE(column(readings->table(), 1), (QStringList{"23", "42", "run"}));
        QCOMPARE(readings->chart()->series().size(), 2);
        // Three rising readings a moment apart fall into one or two buckets of the span; a
        // curve keeps each bucket's lowest and highest value, so the first and the last are
        // always drawn.
        for (QAbstractSeries *series : readings->chart()->series()) {
            const auto *line = static_cast<QLineSeries *>(series);
            QVERIFY2(line->count() == 2 || line->count() == 3, qPrintable(line->name()));
            const bool temp = line->name() == QLatin1String("temp");
            QCOMPARE(line->at(0).y(), temp ? 21.5 : 40.5);
            QCOMPARE(line->at(line->count() - 1).y(), temp ? 23.0 : 42.0);
        }
        QCOMPARE(readings->leftOutShown(), 3);
        QVERIFY2(readings->postCountsLabel()->text().contains(QStringLiteral("3")),
                 qPrintable(readings->postCountsLabel()->text()));
        QVERIFY(readings->lastPostLabel()->text().startsWith(QStringLiteral("Last post: 200 OK")));

        // A Test that fails is told apart from the readings' posts, as one that works is.
        server.close();
        w->centralWidget()->findChild<QPushButton *>(QStringLiteral("Command4"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            w->readings().lastPostOutcome().startsWith(QStringLiteral("Backend not reached: ")),
            10000);
        QVERIFY2(w->readings().lastPostOutcome().endsWith(QStringLiteral(" (test)")),
                 qPrintable(w->readings().lastPostOutcome()));
    }

    void screenshot()
    {
        m_model->setCounts(96, 1);
        const QDateTime start(QDate(2026, 12, 22), QTime(10, 7, 20));
        const QStringList names{QStringLiteral("temp"), QStringLiteral("level"),
                                QStringLiteral("rh")};
        for (int i = 0; i < 97; ++i) {
            const double seconds = 5.0 * i;
            const QString temp = QString::number(21.5 + 2.0 * std::sin(seconds / 60.0), 'f', 2);
            const QString level = QString::number(3.0 + seconds / 40.0, 'f', 1);
            const QString rh = i == 60 ? QStringLiteral("ERR")
                                       : QString::number(48 - 0.02 * i + (i % 3) * 0.3, 'f', 1)
                                             .replace(QLatin1Char('.'), QLatin1Char(','));
            m_model->addReading({names, {temp, level, rh}, start.addMSecs(qint64(seconds * 1000))});
        }
        m_model->postAccepted(200, QStringLiteral("OK"), false, start.addSecs(480).addMSecs(150));
        ReadingsWindow *window = open();
        window->setSpan(ReadingsWindow::Span::TenMinutes);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->chart()->series().size(), 3);
        QCOMPARE(window->leftOutShown(), 1);
        saveScreenshot(window, QStringLiteral("Readings"));
    }
};

QTEST_MAIN(TestReadingsWindow)
#include "TestReadingsWindow.moc"
