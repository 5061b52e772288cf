// Runs on Qt's own loop and, as a second test, on the service's epoll loop, where the
// handlers are called from the wait itself.
#include "platform/ReadinessWatch.h"
#include "tests/support/NonBlockingPipe.h"

#include <QTest>

#include <functional>
#include <memory>

using nimbrel::ReadinessWatch;

namespace
{

using Pipe = NonBlockingPipe;

// A watch that calls any callable; a copy of it, since the call may delete the watch.
struct Watch : ReadinessWatch {
    std::function<void()> onReady;
    Watch(QSocketNotifier::Type type, std::function<void()> handler)
        : ReadinessWatch(
              type,
              [](void *self) {
                  const auto call = static_cast<Watch *>(self)->onReady;
                  call();
              },
              this),
          onReady(std::move(handler))
    {
    }
};

} // namespace

class TestReadinessWatch : public QObject
{
    Q_OBJECT

private slots:
    void readinessFollowsTheDataAndTheSwitch()
    {
        Pipe pipe;
        int calls = 0;
        Watch watch(QSocketNotifier::Read, [&] {
            ++calls;
            pipe.take();
        });
        pipe.put();
        QTest::qWait(30);
        QCOMPARE(calls, 0); // no descriptor, then disabled
        watch.setSocket(pipe.fds[0]);
        QTest::qWait(30);
        QCOMPARE(calls, 0);
        watch.setEnabled(true);
        QVERIFY(watch.isEnabled());
        QTRY_COMPARE(calls, 1);
        watch.setEnabled(false);
        pipe.put();
        QTest::qWait(30);
        QCOMPARE(calls, 1);
        watch.setEnabled(true);
        QTRY_COMPARE(calls, 2);
    }

    void writeReadinessAndAnotherDescriptor()
    {
        Pipe first;
        Pipe second;
        int calls = 0;
        int lastFd = -1;
        Watch watch(QSocketNotifier::Write, [&] { ++calls; });
        watch.setSocket(first.fds[1]);
        watch.setEnabled(true);
        QTRY_VERIFY(calls > 0);
        // Pointed elsewhere it is off until enabled, then hears the new descriptor only.
        watch.setSocket(second.fds[1]);
        QVERIFY(!watch.isEnabled());
        const int seen = calls;
        QTest::qWait(30);
        QCOMPARE(calls, seen);
        Watch reader(QSocketNotifier::Read, [&] {
            lastFd = second.fds[0];
            second.take();
        });
        reader.setSocket(second.fds[0]);
        reader.setEnabled(true);
        first.put();
        QTest::qWait(30);
        QCOMPARE(lastFd, -1);
        second.put();
        QTRY_COMPARE(lastFd, second.fds[0]);
    }

    // Both ready in one wake-up: whichever handler runs first deletes the other watch and
    // itself. Neither is called once deleted (under the sanitizers that would be a use
    // after free), and a new watch on the same descriptor still hears it.
    void watchesDeletedInsideAHandler()
    {
        Pipe pipes[2];
        std::unique_ptr<Watch> watches[2];
        int calls = 0;
        for (int i = 0; i < 2; ++i) {
            watches[i] = std::make_unique<Watch>(QSocketNotifier::Read, [&, i] {
                ++calls;
                pipes[i].take();
                watches[1 - i].reset();
                watches[i].reset();
            });
            watches[i]->setSocket(pipes[i].fds[0]);
            watches[i]->setEnabled(true);
        }
        pipes[0].put();
        pipes[1].put();
        QTRY_VERIFY(!watches[0] && !watches[1]);
        QTest::qWait(30);
        QCOMPARE(calls, 1);
        bool heard = false;
        Watch again(QSocketNotifier::Read, [&] { heard = true; });
        again.setSocket(pipes[0].fds[0]);
        again.setEnabled(true);
        pipes[0].put();
        QTRY_VERIFY(heard);
    }
};

QTEST_GUILESS_MAIN(TestReadinessWatch)
#include "TestReadinessWatch.moc"
