// The readings the Readings window shows: numbers read with either decimal separator, text
// left out and counted, the 100,000 and 24-hour bounds, variables known by name, and the
// post counts since Start.

#include "ui/ReadingsModel.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace nimbrel;

namespace
{

const QDateTime kStart(QDate(2026, 12, 22), QTime(10, 0));

Reading reading(const QStringList &names, const QStringList &values, const QDateTime &at)
{
    return Reading{names, values, at};
}

QStringList labels(const ReadingsModel &model, const QList<int> &ids)
{
    QStringList result;
    for (int id : ids)
        result << model.variable(id).label;
    return result;
}

} // namespace

class TestReadingsModel : public QObject
{
    Q_OBJECT

private slots:
    void toNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected"); // NaN: not a number

        const double no = std::nan("");
        QTest::newRow("point") << "27.8" << 27.8;
        QTest::newRow("comma") << "-3,5" << -3.5;
        QTest::newRow("blanks around") << " \t12 \r" << 12.0;
        QTest::newRow("plus sign") << "+4" << 4.0;
        QTest::newRow("no whole part") << ".5" << 0.5;
        QTest::newRow("no fraction") << "5," << 5.0;
        QTest::newRow("power of ten") << "1e3" << 1000.0;
        QTest::newRow("power with comma") << "2,5E-2" << 0.025;
        QTest::newRow("empty") << "" << no;
        QTest::newRow("blank") << " " << no;
        QTest::newRow("word") << "OK" << no;
        QTest::newRow("nan") << "nan" << no;
        QTest::newRow("inf") << "-inf" << no;
        QTest::newRow("thousands") << "1,234.5" << no;
        QTest::newRow("two points") << "1.2.3" << no;
        QTest::newRow("hex") << "0x1A" << no;
        QTest::newRow("trailing text") << "12abc" << no;
        QTest::newRow("blank inside") << "1 2" << no;
        QTest::newRow("bare power") << "1e" << no;
        QTest::newRow("bare separator") << "," << no;
        QTest::newRow("two signs") << "--1" << no;
        QTest::newRow("too large") << "1e999" << no;
    }

    void toNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        const double number = ReadingsModel::toNumber(text);
        if (std::isnan(expected))
            QVERIFY2(std::isnan(number), qPrintable(QString::number(number)));
        else
            QCOMPARE(number, expected);
    }

    void keepsValuesAsReceivedAndNumbers()
    {
        ReadingsModel model;
        QSignalSpy added(&model, &ReadingsModel::readingAdded);
        QVERIFY(model.currentVariables().isEmpty());
        const QStringList names{QStringLiteral("temp"), QStringLiteral("rh")};
        model.addReading(reading(names, {QStringLiteral("27.8"), QStringLiteral("45,0")}, kStart));
        model.addReading(
            reading(names, {QStringLiteral(" 28.1"), QStringLiteral("ERR")}, kStart.addSecs(60)));
        QCOMPARE(added.size(), 2);
        QCOMPARE(model.keptCount(), 2);
        QCOMPARE(labels(model, model.currentVariables()), names);
        const ReadingsModel::Variable &rh = model.variable(model.currentVariables()[1]);
        QCOMPARE(rh.lastValue, QStringLiteral("ERR"));
        QCOMPARE(rh.lastAtMs, kStart.addSecs(60).toMSecsSinceEpoch());
        QCOMPARE(model.variable(model.currentVariables()[0]).lastValue, QStringLiteral(" 28.1"));
        QCOMPARE(model.timeOf(0), kStart.toMSecsSinceEpoch());
        QCOMPARE(model.number(0, 1), 45.0);
        QCOMPARE(model.number(1, 0), 28.1);
        QVERIFY(std::isnan(model.number(1, 1)));
        QCOMPARE(model.leftOutCount(), 1);
    }

    // Past 100,000 readings the oldest give way, and what they left out goes with them.
    void boundedToTheNewestReadings()
    {
        ReadingsModel model;
        const QStringList names{QStringLiteral("a"), QStringLiteral("b")};
        const qint64 total = ReadingsModel::kMaxReadings + 50;
        // Ten a second: the whole run is far inside 24 hours.
        for (qint64 i = 0; i < total; ++i) {
            const QString b = i % 1000 == 0 ? QStringLiteral("--") : QString::number(i);
            model.addReading(reading(names, {QString::number(i), b}, kStart.addMSecs(i * 100)));
        }
        QCOMPARE(model.keptCount(), ReadingsModel::kMaxReadings);
        QCOMPARE(model.firstKept(), 50);
        QCOMPARE(model.endKept(), total);
        QCOMPARE(model.timeOf(50), kStart.addMSecs(5000).toMSecsSinceEpoch());
        QCOMPARE(model.number(50, 0), 50.0);
        QCOMPARE(model.number(total - 1, 1), double(total - 1));
        // The text at reading 0 went; those at 1000, 2000, ... 100,000 stay.
        QCOMPARE(model.leftOutCount(), 100);
    }

    // A reading more than 24 hours older than the newest one gives way.
    void boundedToADay()
    {
        ReadingsModel model;
        const QStringList names{QStringLiteral("t")};
        for (int hour = 0; hour <= 24; ++hour)
            model.addReading(reading(names, {QStringLiteral("x")}, kStart.addSecs(hour * 3600)));
        // Exactly 24 hours older stays.
        QCOMPARE(model.keptCount(), 25);
        QCOMPARE(model.leftOutCount(), 25);
        model.addReading(reading(names, {QStringLiteral("1")}, kStart.addSecs(24 * 3600 + 1800)));
        QCOMPARE(model.keptCount(), 25);
        QCOMPARE(model.timeOf(model.firstKept()), kStart.addSecs(3600).toMSecsSinceEpoch());
        QCOMPARE(model.leftOutCount(), 24);
        // A clock that jumps a day ahead leaves only the newest.
        model.addReading(reading(names, {QStringLiteral("2")}, kStart.addDays(3)));
        QCOMPARE(model.keptCount(), 1);
        QCOMPARE(model.leftOutCount(), 0);
        // One that goes back cuts nothing.
        model.addReading(reading(names, {QStringLiteral("3")}, kStart));
        QCOMPARE(model.keptCount(), 2);
    }

    void variablesKnownByName()
    {
        // Recent: the last reading has no time and is stamped now, and the model keeps a day.
        const QDateTime start = QDateTime::currentDateTime().addSecs(-600);
        ReadingsModel model;
        model.addReading(reading({QStringLiteral("temp"), QStringLiteral("rh")},
                                 {QStringLiteral("1"), QStringLiteral("2")}, start));
        const int temp = model.currentVariables()[0];
        const int rh = model.currentVariables()[1];
        // Slots set up again between Starts: temp goes on, hum is new, rh is kept.
        model.addReading(reading({QStringLiteral("temp"), QStringLiteral("hum")},
                                 {QStringLiteral("3"), QStringLiteral("4")}, start.addSecs(60)));
        QCOMPARE(model.currentVariables()[0], temp);
        QCOMPARE(labels(model, model.currentVariables()),
                 QStringList({QStringLiteral("temp"), QStringLiteral("hum")}));
        QCOMPARE(model.variableCount(), 3);
        QCOMPARE(model.variable(rh).lastValue, QStringLiteral("2"));
        QCOMPARE(model.variablesOf(0), QList<int>({temp, rh}));
        // A name twice, blank names, and more values than names.
        model.addReading(reading(
            {QStringLiteral("a"), QStringLiteral("a"), QStringLiteral(" ")},
            {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")},
            start.addSecs(120)));
        QCOMPARE(labels(model, model.currentVariables()),
                 QStringList({QStringLiteral("a"), QStringLiteral("a (2)"),
                              QStringLiteral("Value 3"), QStringLiteral("Value 4")}));
        QCOMPARE(model.number(2, 3), 8.0);
        // A name that holds a place marker of its own keeps it.
        ReadingsModel marked;
        marked.addReading(reading({QStringLiteral("t%1"), QStringLiteral("t%1")},
                                  {QStringLiteral("1"), QStringLiteral("2")}, start));
        QCOMPARE(labels(marked, marked.currentVariables()),
                 QStringList({QStringLiteral("t%1"), QStringLiteral("t%1 (2)")}));
        // More names than values, no values, no time: nothing breaks.
        model.addReading(reading({QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("9")},
                                 start.addSecs(180)));
        QCOMPARE(labels(model, model.currentVariables()), QStringList({QStringLiteral("a")}));
        model.addReading(reading({}, {}, start.addSecs(240)));
        QVERIFY(model.currentVariables().isEmpty());
        model.addReading(reading({QStringLiteral("a")}, {QStringLiteral("10")}, QDateTime()));
        QCOMPARE(model.keptCount(), 6);
        QCOMPARE(model.number(5, 0), 10.0);
    }

    void postsSinceStart()
    {
        ReadingsModel model;
        QSignalSpy changed(&model, &ReadingsModel::postsChanged);
        QVERIFY(model.lastPostOutcome().isEmpty());
        QVERIFY(!model.lastPostAt().isValid());
        model.addReading(reading({QStringLiteral("t")}, {QStringLiteral("1")}, kStart));
        model.setCounts(3, 1);
        model.postAccepted(200, QStringLiteral("OK"), false, kStart.addSecs(2));
        QCOMPARE(model.acceptedCount(), 3);
        QCOMPARE(model.notPostedCount(), 1);
        QCOMPARE(model.lastPostOutcome(), QStringLiteral("200 OK"));
        QCOMPARE(model.lastPostAt(), kStart.addSecs(2));
        model.postAccepted(202, QString(), true, kStart.addSecs(3));
        QCOMPARE(model.lastPostOutcome(), QStringLiteral("202 (test)"));
        model.postFailed(QStringLiteral("Server error: 500 Internal Server Error"),
                         kStart.addSecs(4));
        QCOMPARE(model.lastPostOutcome(),
                 QStringLiteral("Server error: 500 Internal Server Error"));
        QCOMPARE(changed.size(), 4);
        // Start: the counts begin again, the readings and the last post stay.
        model.setCounts(0, 0);
        QCOMPARE(model.acceptedCount(), 0);
        QCOMPARE(model.notPostedCount(), 0);
        QCOMPARE(model.keptCount(), 1);
        QCOMPARE(model.lastPostAt(), kStart.addSecs(4));
        QCOMPARE(changed.size(), 5);
        // A failure that announced a retry, then the reading given up: the retry goes from
        // the words, and only then; the time stays the failure's.
        model.retryGivenUp();
        QCOMPARE(changed.size(), 5);
        model.postFailed(QStringLiteral("Post not accepted: 503 Busy; retry in 5 s"),
                         kStart.addSecs(5), QStringLiteral("Post not accepted: 503 Busy"));
        model.retryGivenUp();
        QCOMPARE(model.lastPostOutcome(), QStringLiteral("Post not accepted: 503 Busy"));
        QCOMPARE(model.lastPostAt(), kStart.addSecs(5));
        QCOMPARE(changed.size(), 7);
        model.retryGivenUp();
        model.postFailed(QStringLiteral("Post not accepted: 503 Busy; retry in 5 s"),
                         kStart.addSecs(6), QStringLiteral("Post not accepted: 503 Busy"));
        model.postAccepted(200, QStringLiteral("OK"), false, kStart.addSecs(11));
        model.retryGivenUp();
        QCOMPARE(model.lastPostOutcome(), QStringLiteral("200 OK"));
        QCOMPARE(changed.size(), 9);
    }
};

QTEST_GUILESS_MAIN(TestReadingsModel)
#include "TestReadingsModel.moc"
