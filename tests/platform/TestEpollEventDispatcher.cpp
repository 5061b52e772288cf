// What the epoll dispatcher must get right beyond the platform tests that also run on it:
// notifiers that come and go inside handlers, timers' timing, wake-ups from other threads.
#include "platform/EpollEventDispatcher.h"
#include "tests/support/NonBlockingPipe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

using nimbrel::EpollEventDispatcher;

namespace
{

// Set, the next read of a wake-up counter has another thread's wake-up land just before it:
// the moment at which a loop that forgot its wake-up too early lost every later one.
std::atomic<bool> g_wakeUpBeforeTheRead{false};

} // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    if (count == sizeof(eventfd_t) && g_wakeUpBeforeTheRead.exchange(false)) {
        std::thread other([] { QCoreApplication::eventDispatcher()->wakeUp(); });
        other.join();
    }
    return ::syscall(SYS_read, fd, buffer, count);
}

namespace
{

using Pipe = NonBlockingPipe;

// Counts the timer events of its own timers.
class TimerCounter : public QObject
{
public:
    std::vector<qint64> firedAtMs;
    QElapsedTimer clock;
    std::function<void(int)> onFire;
    TimerCounter() { clock.start(); }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        firedAtMs.push_back(clock.elapsed());
        if (onFire)
            onFire(event->timerId());
    }
};

} // namespace

class TestEpollEventDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void isTheApplicationsDispatcher()
    {
        QVERIFY(qobject_cast<EpollEventDispatcher *>(QCoreApplication::eventDispatcher()));
    }

    void readNotifierFollowsTheData()
    {
        Pipe pipe;
        QSocketNotifier notifier(pipe.fds[0], QSocketNotifier::Read);
        int activations = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++activations;
            pipe.take();
        });
        QTest::qWait(30);
        QCOMPARE(activations, 0);
        pipe.put();
        QTRY_COMPARE(activations, 1);
        notifier.setEnabled(false);
        pipe.put();
        QTest::qWait(30);
        QCOMPARE(activations, 1);
        notifier.setEnabled(true);
        QTRY_COMPARE(activations, 2);
    }

    // Both readable in one wake-up: whichever handler runs first deletes the other notifier
    // and puts a new one on its descriptor. The deleted one is never called (under the
    // sanitizers that would be a use after free), and the new one is not handed the
    // readiness seen before it existed: it fires in a wake-up of its own.
    void notifiersChangedInsideAHandler()
    {
        Pipe pipes[2];
        std::unique_ptr<QSocketNotifier> notifiers[2];
        std::unique_ptr<QSocketNotifier> replacement;
        int wakeUps = 0;
        QObject scope;
        connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::awake, &scope,
                [&] { ++wakeUps; });
        int replacedAt = -1;
        int replacementFiredAt = -1;
        for (int i = 0; i < 2; ++i) {
            notifiers[i] = std::make_unique<QSocketNotifier>(pipes[i].fds[0],
                                                             QSocketNotifier::Read);
            connect(notifiers[i].get(), &QSocketNotifier::activated, this, [&, i] {
                pipes[i].take();
                if (replacement)
                    return;
                const int other = 1 - i;
                notifiers[other].reset();
                replacedAt = wakeUps;
                replacement = std::make_unique<QSocketNotifier>(pipes[other].fds[0],
                                                                QSocketNotifier::Read);
                connect(replacement.get(), &QSocketNotifier::activated, this, [&, other] {
                    pipes[other].take();
                    if (replacementFiredAt < 0)
                        replacementFiredAt = wakeUps;
                });
            });
        }
        pipes[0].put();
        pipes[1].put();
        QTRY_VERIFY(replacementFiredAt >= 0);
        QVERIFY2(replacementFiredAt > replacedAt,
                 qPrintable(QStringLiteral("%1 %2").arg(replacedAt).arg(replacementFiredAt)));
    }

    void writeAndRegularFileNotifiers()
    {
        Pipe pipe;
        QSocketNotifier writable(pipe.fds[1], QSocketNotifier::Write);
        int writes = 0;
        connect(&writable, &QSocketNotifier::activated, this, [&] {
            ++writes;
            writable.setEnabled(false);
        });
        QTRY_COMPARE(writes, 1);

        // epoll takes no regular file; poll() calls one always ready, and so does this.
        QTemporaryFile file;
        QVERIFY(file.open());
        QSocketNotifier readable(file.handle(), QSocketNotifier::Read);
        int reads = 0;
        connect(&readable, &QSocketNotifier::activated, this, [&] {
            if (++reads == 3)
                readable.setEnabled(false);
        });
        QTRY_COMPARE(reads, 3);
        QTest::qWait(20);
        QCOMPARE(reads, 3);
    }

    // A hang-up alone (a peer gone while the send buffer is full, a pipe's writer closed):
    // epoll reports it unasked, so a write or exception notifier that is not told of it, as
    // Qt's poll() loop tells it, leaves the loop waking at once for ever.
    void hangUpWakesWriteAndExceptionNotifiers()
    {
        int pair[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
        const auto closePair = qScopeGuard([&pair] {
            ::close(pair[0]);
            ::close(pair[1]);
        });
        const char block[4096] = {};
        while (::write(pair[0], block, sizeof block) > 0) {
        }
        Pipe pipe;
        QSocketNotifier writable(pair[0], QSocketNotifier::Write);
        QSocketNotifier exceptional(pipe.fds[0], QSocketNotifier::Exception);
        int writes = 0;
        int exceptions = 0;
        connect(&writable, &QSocketNotifier::activated, this, [&] {
            ++writes;
            writable.setEnabled(false);
        });
        connect(&exceptional, &QSocketNotifier::activated, this, [&] {
            ++exceptions;
            exceptional.setEnabled(false);
        });
        QTest::qWait(20);
        QCOMPARE(writes, 0);
        QCOMPARE(exceptions, 0);
        QVERIFY(::shutdown(pair[1], SHUT_RDWR) == 0);
        ::close(std::exchange(pipe.fds[1], -1));
        QTRY_COMPARE_WITH_TIMEOUT(writes, 1, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(exceptions, 1, 2000);
    }

    void timersKeepTheirTimes_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("precise") << int(Qt::PreciseTimer);
        QTest::newRow("coarse") << int(Qt::CoarseTimer);
        QTest::newRow("very coarse") << int(Qt::VeryCoarseTimer);
    }

    void timersKeepTheirTimes()
    {
        QFETCH(int, type);
        const int interval = type == Qt::VeryCoarseTimer ? 1000 : 40;
        TimerCounter counter;
        const int id = counter.startTimer(interval, Qt::TimerType(type));
        QVERIFY(id > 0);
        const int remaining = QCoreApplication::eventDispatcher()->remainingTime(id);
        QVERIFY2(remaining >= 0 && remaining <= interval, qPrintable(QString::number(remaining)));
        const auto timers = QCoreApplication::eventDispatcher()->registeredTimers(&counter);
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.at(0).timerId, id);
        QCOMPARE(timers.at(0).interval, interval);
        QTRY_VERIFY_WITH_TIMEOUT(counter.firedAtMs.size() >= 3, 10 * interval);
        counter.killTimer(id);
        // Never before its time: the k-th tick at least k intervals after the start (less a
        // millisecond, as the clock here counts whole ones). A late tick does not move the
        // ones after it.
        for (std::size_t k = 0; k < counter.firedAtMs.size(); ++k)
            QVERIFY2(
                counter.firedAtMs[k] >= qint64(k + 1) * interval - 1,
                qPrintable(QStringLiteral("tick %1 at %2 ms").arg(k).arg(counter.firedAtMs[k])));
        const std::size_t fired = counter.firedAtMs.size();
        QTest::qWait(interval + 20);
        QCOMPARE(counter.firedAtMs.size(), fired);
        QCOMPARE(QCoreApplication::eventDispatcher()->remainingTime(id), -1);
    }

    void periodicTimerThatFellBehindSkips()
    {
        TimerCounter counter;
        const int id = counter.startTimer(10, Qt::PreciseTimer);
        bool blocked = false;
        counter.onFire = [&](int) {
            if (!blocked) {
                blocked = true;
                QThread::msleep(100); // ten ticks missed
            }
        };
        QTRY_VERIFY(counter.firedAtMs.size() >= 3);
        counter.killTimer(id);
        // The missed ticks are not made up in a burst.
        QVERIFY2(counter.firedAtMs[2] - counter.firedAtMs[1] >= 9,
                 qPrintable(QString::number(counter.firedAtMs[2] - counter.firedAtMs[1])));
    }

    void zeroTimerAndSingleShots()
    {
        int zeroTicks = 0;
        QTimer zero;
        zero.setInterval(0);
        connect(&zero, &QTimer::timeout, this, [&] {
            if (++zeroTicks == 5)
                zero.stop();
        });
        zero.start();
        QTRY_COMPARE(zeroTicks, 5);

        bool later = false;
        QElapsedTimer clock;
        clock.start();
        qint64 firedAt = -1;
        QTimer::singleShot(50, this, [&] {
            later = true;
            firedAt = clock.elapsed();
        });
        QTRY_VERIFY(later);
        QVERIFY2(firedAt >= 49, qPrintable(QString::number(firedAt)));
    }

    // A nested loop inside a timer's handler does not deliver that timer again, while other
    // timers and notifiers go on.
    void nestedLoopInsideATimer()
    {
        TimerCounter outer;
        int nestedTicks = 0;
        QTimer other;
        connect(&other, &QTimer::timeout, this, [&] { ++nestedTicks; });
        outer.onFire = [&](int id) {
            outer.killTimer(id);
            QEventLoop loop;
            // Ended by the other timer's third tick, not by a time a stalled machine can miss.
            connect(&other, &QTimer::timeout, &loop, [&] {
                if (nestedTicks >= 3)
                    loop.quit();
            });
            other.start(5);
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            loop.exec();
            other.stop();
        };
        const int id = outer.startTimer(5);
        QTRY_COMPARE(outer.firedAtMs.size(), std::size_t(1));
        QTest::qWait(100);
        QCOMPARE(outer.firedAtMs.size(), std::size_t(1));
        QVERIFY(nestedTicks >= 3);
        Q_UNUSED(id)
    }

    // A handler that stops a timer due in the same pass and starts another, which Qt gives
    // the freed id: the new one waits its whole interval.
    void timerStartedOnADueOnesIdWaits()
    {
        TimerCounter first;
        TimerCounter second;
        first.startTimer(20, Qt::PreciseTimer);
        const int secondId = second.startTimer(20, Qt::PreciseTimer);
        int reusedId = 0;
        first.onFire = [&](int id) {
            first.killTimer(id);
            if (reusedId != 0)
                return;
            second.killTimer(secondId);
            reusedId = second.startTimer(10000, Qt::PreciseTimer);
        };
        QThread::msleep(40); // both due by the next pass
        QTRY_VERIFY(reusedId != 0);
        QTest::qWait(50);
        second.killTimer(reusedId);
        QCOMPARE(second.firedAtMs.size(), std::size_t(0));
    }

    void timerStoppedAndStartedInItsHandler()
    {
        QTimer timer;
        int ticks = 0;
        connect(&timer, &QTimer::timeout, this, [&] {
            if (++ticks < 3)
                timer.start(5); // the same id or another: it fires again, once per start
            else
                timer.stop();
        });
        timer.start(5);
        QTRY_COMPARE(ticks, 3);
        QTest::qWait(30);
        QCOMPARE(ticks, 3);
    }

    void otherThreadsWakeTheLoop()
    {
        QThread thread;
        QObject worker;
        worker.moveToThread(&thread);
        thread.start();
        const auto stopThread = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        // A call from the other thread, queued to this one, arrives without any timer.
        bool arrived = false;
        QMetaObject::invokeMethod(
            &worker,
            [this, &arrived] {
                QMetaObject::invokeMethod(
                    this, [&arrived] { arrived = true; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(arrived, 2000);

        // And an event loop of this thread ended from the other one. Asked from inside the
        // running loop: an exit that came before exec() would be forgotten by exec() itself.
        QEventLoop loop;
        QTimer::singleShot(0, &loop, [&worker, &loop] {
            QMetaObject::invokeMethod(
                &worker, [&loop] { loop.exit(7); }, Qt::QueuedConnection);
        });
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
        QCOMPARE(loop.exec(), 7);
    }

    // A wake-up that comes while the loop takes the one before: the ones after it still wake.
    void wakeUpDuringTheReadOfTheLastOne()
    {
        bool arrived = false;
        g_wakeUpBeforeTheRead = true;
        QMetaObject::invokeMethod(this, [&arrived] { arrived = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(arrived, 2000);
        QVERIFY(!g_wakeUpBeforeTheRead);

        QThread thread;
        QObject worker;
        worker.moveToThread(&thread);
        thread.start();
        const auto stop = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
        // Posted once the loop is about to wait, so that only a wake-up can deliver it.
        connect(
            QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::aboutToBlock, &worker,
            [&loop] { QMetaObject::invokeMethod(&loop, [&loop] { loop.exit(7); }); },
            Qt::SingleShotConnection);
        QCOMPARE(loop.exec(), 7);
    }

    // A listener of the loop's own signals that leaves while Qt holds its lock (a single-shot
    // connection, a receiver deleted) must not have the loop ask Qt anything then.
    void listenerLeavingInsideTheSignal()
    {
        int told = 0;
        connect(
            QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::awake, this,
            [&told] { ++told; }, Qt::SingleShotConnection);
        {
            QObject receiver;
            connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::aboutToBlock,
                    &receiver, [] {});
        }
        QTest::qWait(20);
        QCOMPARE(told, 1);
    }

    void deferredDeleteAndPostedEvents()
    {
        auto *doomed = new QObject;
        bool gone = false;
        connect(doomed, &QObject::destroyed, this, [&] { gone = true; });
        doomed->deleteLater();
        QTRY_VERIFY(gone);
    }
};

int main(int argc, char **argv)
{
    auto *dispatcher = new EpollEventDispatcher;
    if (!dispatcher->valid())
        return 1;
    QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    TestEpollEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestEpollEventDispatcher.moc"
