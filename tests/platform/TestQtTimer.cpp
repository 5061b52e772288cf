/*
 * Exercises the timer on a live event loop, checking that it ticks only while it is enabled and
 * has an interval above zero. Each test makes its own timer, counts its ticks with a spy or a
 * lambda, and lets the loop run through QTRY or qWait. Tests for silence note the count first and
 * wait several intervals. Tests of the countdown use an interval of 100000 ms, so that no tick
 * falls due and remainingTime() alone shows whether it was restarted.
 */
#include "platform/QtTimer.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using nimbrel::QtTimer;
using nimbrel::Timer;

class TestQtTimer : public QObject
{
    Q_OBJECT

private slots:
    void startsOffWithIntervalZero()
    {
        QtTimer timer;
        QCOMPARE(timer.enabled(), false);
        QCOMPARE(timer.interval(), 0);
        QCOMPARE(timer.remainingTime(), -1);
    }

    void enabledWithIntervalZeroNeverTicks()
    {
        QtTimer timer;
        QSignalSpy ticks(&timer, &Timer::tick);
        timer.setEnabled(true);
        QCOMPARE(timer.enabled(), true);
        // An enabled timer with interval 0 counts nothing down, so it reports -1 just as a
        // disabled one does.
        QCOMPARE(timer.remainingTime(), -1);
        QTest::qWait(50);
        QCOMPARE(ticks.count(), 0);
    }

    void ticksRepeatedlyWhileEnabled()
    {
        QtTimer timer;
        QSignalSpy ticks(&timer, &Timer::tick);
        timer.setInterval(5);
        QTest::qWait(20);
        QCOMPARE(ticks.count(), 0); // not enabled yet
        timer.setEnabled(true);
        QTRY_VERIFY(ticks.count() >= 3);
        timer.setEnabled(false);
        const int seen = int(ticks.count());
        // Six intervals of 5 ms pass here, so a timer still running would show.
        QTest::qWait(30);
        QCOMPARE(ticks.count(), seen);
    }

    void intervalZeroWhileRunningStopsTicks()
    {
        QtTimer timer;
        QSignalSpy ticks(&timer, &Timer::tick);
        timer.setInterval(5);
        timer.setEnabled(true);
        QTRY_VERIFY(ticks.count() >= 1);
        timer.setInterval(0);
        QCOMPARE(timer.enabled(), true);
        const int seen = int(ticks.count());
        QTest::qWait(30);
        QCOMPARE(ticks.count(), seen);
        // An interval given again brings the ticks back.
        timer.setInterval(5);
        QTRY_VERIFY(ticks.count() > seen);
    }

    void newIntervalRestartsCountdown()
    {
        QtTimer timer;
        timer.setInterval(100000);
        timer.setEnabled(true);
        QTest::qWait(100);
        const int before = timer.remainingTime();
        // After 100 ms at most 99900 of the 100000 ms may remain. Setting the same interval again
        // must lift the value above that, so an equal interval may not be ignored.
        QVERIFY(before >= 0 && before <= 100000 - 100);
        timer.setInterval(100000);
        QVERIFY(timer.remainingTime() > before);
    }

    // What a tick's listener does to its timer takes effect at once; on the epoll loop the
    // tick comes from the loop's own timer, which the listener may end with the timer.
    void listenerActsOnItsTimer_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("stop") << QStringLiteral("stop");
        QTest::newRow("restart") << QStringLiteral("restart");
        QTest::newRow("delete") << QStringLiteral("delete");
    }

    void listenerActsOnItsTimer()
    {
        QFETCH(QString, action);
        auto timer = std::make_unique<QtTimer>();
        int ticks = 0;
        connect(timer.get(), &Timer::tick, this, [&] {
            ++ticks;
            if (action == QLatin1String("stop"))
                timer->setEnabled(false);
            else if (action == QLatin1String("restart"))
                timer->restart(5);
            else
                timer.reset();
        });
        timer->restart(5);
        // Each tick arms the timer for another 5 ms, so this case keeps ticking; the other two
        // must stop at exactly one.
        if (action == QLatin1String("restart")) {
            QTRY_VERIFY(ticks >= 3);
            return;
        }
        QTRY_COMPARE(ticks, 1);
        QTest::qWait(40);
        QCOMPARE(ticks, 1);
        QCOMPARE(timer == nullptr, action == QLatin1String("delete"));
    }

    void enablingAgainKeepsCountdown()
    {
        QtTimer timer;
        timer.setInterval(100000);
        timer.setEnabled(true);
        QTest::qWait(30);
        const int before = timer.remainingTime();
        timer.setEnabled(true);
        // A restarted countdown would stand near 100000 again, above the value read after 30 ms.
        QVERIFY(timer.remainingTime() <= before);
    }
};

QTEST_GUILESS_MAIN(TestQtTimer)
#include "TestQtTimer.moc"
