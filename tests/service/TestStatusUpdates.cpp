/*
 * Checks that status texts reach systemd at most once a second, the last text of a burst winning,
 * and that an instance that is not wanted stays silent. Rig ties StatusUpdates to a clock and a
 * timer moved by hand: a step moves the clock, which may fire the timer, and each text sent is
 * recorded with its time. A test plays its steps and compares the record.
 */
#include "service/StatusUpdates.h"
#include "tests/support/FakeTimer.h"

#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// The updates on a clock that the test sets, with what reached systemd.
struct Rig {
    explicit Rig(bool wanted = true)
        : updates(
              [this](const QString &text) { sent << QStringLiteral("%1 %2").arg(now).arg(text); },
              timer, [this] { return now; }, wanted)
    {
    }
    // The clock at ms; the timer ticks if its time has come.
    void at(qint64 ms)
    {
        // The clock moves before the tick, so a text sent by the tick is stamped with the new
        // time.
        now = ms;
        if (timer.enabled() && now >= armedAt + timer.interval())
            timer.fire();
    }
    void set(qint64 ms, const QString &text)
    {
        // The due tick comes first, so the waiting text goes out before the new one can replace
        // it.
        at(ms);
        // The deadline counts from the text that started the timer; later ones only replace that
        // text. In the burst b arms it at 50, so c and d leave it due at 1000.
        const bool was = timer.enabled();
        updates.set(text);
        if (!was && timer.enabled())
            armedAt = now;
    }

    qint64 now = 0;
    qint64 armedAt = 0;
    FakeTimer timer;
    QStringList sent;
    // Last, so that it is built after and destroyed before the members its callbacks use.
    StatusUpdates updates;
};

} // namespace

class TestStatusUpdates : public QObject
{
    Q_OBJECT
private slots:
    // Steps "at text" (a text set at that time) and "at" (the clock moves on), then what was sent.
    void spacing_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("the first at once") << QStringList{"0 a"} << QStringList{"0 a"};
        QTest::newRow("a burst: the first, then the last when the second is over")
            << QStringList{"0 a", "50 b", "400 c", "999 d", "1000", "5000"}
            << QStringList{"0 a", "1000 d"};
        QTest::newRow("after a quiet second at once again")
            << QStringList{"0 a", "1000 b", "2500 c"} << QStringList{"0 a", "1000 b", "2500 c"};
        QTest::newRow("the second counts from the last sent")
            << QStringList{"0 a", "300 b", "1000", "1500 c", "2000"}
            << QStringList{"0 a", "1000 b", "2000 c"};
    }
    void spacing()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, sent);
        Rig rig;
        for (const QString &step : steps) {
            const qsizetype blank = step.indexOf(u' ');
            const qint64 ms = step.first(blank < 0 ? step.size() : blank).toLongLong();
            blank < 0 ? rig.at(ms) : rig.set(ms, step.sliced(blank + 1));
        }
        QCOMPARE(rig.sent, sent);
        QVERIFY(!rig.timer.enabled());
    }

    // Before STOPPING=1 and at the end the text that waits goes out, once.
    void flushSendsWhatWaits()
    {
        Rig rig;
        rig.set(0, QStringLiteral("a"));
        rig.set(100, QStringLiteral("b"));
        rig.updates.flush();
        rig.at(2000);
        QCOMPARE(rig.sent, QStringList({"0 a", "100 b"}));
        QVERIFY(!rig.timer.enabled());

        QStringList sent;
        qint64 now = 0;
        FakeTimer timer;
        {
            StatusUpdates updates([&sent](const QString &text) { sent << text; }, timer,
                                  [&now] { return now; }, true);
            updates.set(QStringLiteral("c"));
            now = 100;
            updates.set(QStringLiteral("d"));
        }
        QCOMPARE(sent, QStringList({"c", "d"}));
        // No tick may be left once the updates are gone.
        QVERIFY(!timer.fire());
    }

    void nothingWhenNotWanted()
    {
        Rig rig(false);
        rig.set(0, QStringLiteral("a"));
        rig.set(100, QStringLiteral("b"));
        rig.updates.flush();
        QVERIFY(rig.sent.isEmpty());
        QVERIFY(!rig.timer.enabled());
    }
};

QTEST_GUILESS_MAIN(TestStatusUpdates)
#include "TestStatusUpdates.moc"
