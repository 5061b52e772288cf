// The gateway's one record of what it did, on fake parts: each reading's outcome, the
// counts that Start resets and those it never does, and the Test post counted nowhere.

#include "gateway/Gateway.h"
#include "gateway/Statistics.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/GatewayRecorder.h"

#include <QSignalSpy>
#include <QTest>
#include <numeric>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

struct Rig {
    Rig()
    {
        g.settings.setSetting(Setting::BackendLocation, QStringLiteral("http://backend.test/in"));
        g.settings.setSetting(Setting::ComPort, QStringLiteral("3"));
        g.settings.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
        g.settings.setSetting(Setting::Interval, QStringLiteral("2"));
        g.settings.setSetting(Setting::TimeOut, QStringLiteral("5"));
        g.settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        g.settings.setSetting(Setting::Delimiter, QStringLiteral(","));
        g.settings.setSetting(Setting::EndOfData, QStringLiteral("13"));
        for (int slot = 0; slot < 2; ++slot)
            g.state.slotTable[slot].varUsed = VarFlag::fromNumber(1);
        g.state.slotTable[0].varName = QStringLiteral("temp");
        g.state.slotTable[1].varName = QStringLiteral("rh");
    }
    void reply(const QByteArray &statusLine)
    {
        g.socket.serverAccepts();
        g.socket.serverSends(statusLine + "\r\n\r\n");
        g.socket.serverCloses();
    }
    const Statistics &s() const { return g.gateway.statistics(); }

    FakeGateway g;
};

QList<LastOutcome::Kind> kinds(const QSignalSpy &spy)
{
    QList<LastOutcome::Kind> result;
    for (const QList<QVariant> &args : spy)
        result << args.at(1).value<LastOutcome>().kind;
    return result;
}

} // namespace

class TestStatistics : public QObject
{
    Q_OBJECT
private slots:
    void failureKinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("statusCode");
        QTest::addColumn<int>("expected");
        using K = PostFailure::Kind;
        using F = FailureKind;
        QTest::newRow("not reached") << int(K::NotReached) << 0 << int(F::NotReached);
        QTest::newRow("broken") << int(K::ConnectionBroken) << 0 << int(F::Broken);
        QTest::newRow("no reply") << int(K::NoReply) << 0 << int(F::NoReply);
        QTest::newRow("400") << int(K::NotAccepted) << 400 << int(F::ClientError);
        QTest::newRow("499") << int(K::NotAccepted) << 499 << int(F::ClientError);
        QTest::newRow("500") << int(K::NotAccepted) << 500 << int(F::ServerError);
        QTest::newRow("599") << int(K::NotAccepted) << 599 << int(F::ServerError);
        QTest::newRow("600") << int(K::NotAccepted) << 600 << int(F::ClientError);
        QTest::newRow("not understood") << int(K::NotUnderstood) << 0 << int(F::NotUnderstood);
        QTest::newRow("not sent") << int(K::NotSent) << 0 << int(F::NotSent);
    }
    void failureKinds()
    {
        QFETCH(int, kind);
        QFETCH(int, statusCode);
        QFETCH(int, expected);
        PostFailure failure;
        failure.kind = PostFailure::Kind(kind);
        failure.statusCode = statusCode;
        QCOMPARE(int(failureKind(failure)), expected);
    }

    // A bound belongs to its own bucket; past the last bound is the open one.
    void durationBuckets()
    {
        PostDurations d;
        for (double seconds : {0.0, 0.001, 0.0011, 0.5, 30.0, 30.5, 1000.0})
            d.add(seconds);
        QCOMPARE(d.count, 7);
        QCOMPARE(d.counts[0], 2);  // 0 and 0.001
        QCOMPARE(d.counts[1], 1);  // 0.0011
        QCOMPARE(d.counts[8], 1);  // 0.5
        QCOMPARE(d.counts[13], 1); // 30
        QCOMPARE(d.counts[14], 2); // beyond
        QCOMPARE(std::accumulate(d.counts.begin(), d.counts.end(), qint64(0)), 7);
        QVERIFY(qAbs(d.sumSeconds - 1061.0021) < 1e-9);
    }

    void outcomesAndCounts()
    {
        Rig rig;
        QSignalSpy outcomes(&rig.g.gateway, &Gateway::readingOutcome);
        QSignalSpy changes(&rig.g.gateway, &Gateway::statisticsChanged);
        rig.g.gateway.start();
        QVERIFY(rig.s().running);
        QVERIFY(rig.s().deviceOpen);
        QCOMPARE(rig.s().intervalSeconds, 120);
        QVERIFY(!changes.isEmpty());

        // Accepted.
        rig.g.port.deviceSends("27.8,x\r");
        QCOMPARE(rig.s().postsPending, 1);
        rig.reply("HTTP/1.0 200 OK");
        QCOMPARE(rig.s().postsPending, 0);
        QCOMPARE(rig.s().savedSinceStart, 1);
        QCOMPARE(rig.s().postsAccepted, 1);
        QCOMPARE(rig.s().valuesNotNumbers, 1);
        QCOMPARE(rig.s().lastReading->values, (QStringList{"27.8", "x"}));
        QCOMPARE(rig.s().lastOutcome.kind, LastOutcome::Kind::Accepted);
        QCOMPARE(rig.s().lastOutcome.statusCode, 200);
        QVERIFY(rig.s().lastAcceptedPostAt.isValid());
        QCOMPARE(rig.s().postDurations.count, 1);

        // Refused: a failed attempt, then given up.
        rig.g.port.deviceSends("1,2\r");
        rig.reply("HTTP/1.0 400 Bad Request");
        QCOMPARE(rig.s().failures[size_t(FailureKind::ClientError)], 1);
        QCOMPARE(rig.s().notPosted[size_t(DropCause::Refused)], 1);
        QCOMPARE(rig.s().notPostedSinceStart, 1);
        QCOMPARE(rig.s().lastOutcome.kind, LastOutcome::Kind::NotPosted);
        QCOMPARE(rig.s().lastOutcome.failure.statusCode, 400);
        QCOMPARE(rig.s().postDurations.count, 2);

        // Not reached, sent again, accepted.
        rig.g.port.deviceSends("3,4\r");
        rig.g.socket.connectionFails(QStringLiteral("Connection refused"));
        QCOMPARE(rig.s().lastOutcome.kind, LastOutcome::Kind::Failed);
        QCOMPARE(rig.s().lastOutcome.failure.retryInMs, 5000);
        QCOMPARE(rig.s().postsPending, 1);
        rig.g.retryTimer.fire();
        QCOMPARE(rig.s().retries, 1);
        rig.reply("HTTP/1.0 201 Created");
        QCOMPARE(rig.s().savedSinceStart, 2);
        QCOMPARE(rig.s().failures[size_t(FailureKind::NotReached)], 1);
        QVERIFY(rig.s().lastFailureAt.isValid());

        QCOMPARE(kinds(outcomes),
                 (QList<LastOutcome::Kind>{LastOutcome::Kind::Accepted, LastOutcome::Kind::Failed,
                                           LastOutcome::Kind::NotPosted, LastOutcome::Kind::Failed,
                                           LastOutcome::Kind::Accepted}));
        QCOMPARE(outcomes.at(2).at(0).value<Reading>().values, (QStringList{"1", "2"}));

        // The Test post counts nowhere, accepted or not.
        const qsizetype before = outcomes.size();
        rig.g.gateway.test();
        rig.reply("HTTP/1.0 200 OK");
        rig.g.gateway.test();
        rig.reply("HTTP/1.0 500 Oops");
        QCOMPARE(outcomes.size(), before);
        QCOMPARE(rig.s().postsAccepted, 2);
        QCOMPARE(rig.s().failures[size_t(FailureKind::ServerError)], 0);
        QCOMPARE(rig.s().postDurations.count, 3);

        // Packets that go nowhere.
        rig.g.port.deviceSends("1,2,3\r");
        rig.g.timer1.fire();
        rig.g.timer1.fire();
        QVERIFY(rig.g.timer2.fire());
        QCOMPARE(rig.s().packets[size_t(PacketOutcome::Accepted)], 3);
        QCOMPARE(rig.s().packets[size_t(PacketOutcome::CountMismatch)], 1);
        QCOMPARE(rig.s().packets[size_t(PacketOutcome::DeviceTimeout)], 1);

        // The device goes and comes back.
        rig.g.port.loseDevice(QStringLiteral("gone"));
        QVERIFY(!rig.s().deviceOpen);
        QVERIFY(rig.s().running);

        // The last change is the record as it stands.
        const auto last = changes.last().at(0).value<Statistics>();
        QCOMPARE(last.packets, rig.s().packets);
        QCOMPARE(last.deviceOpen, false);

        // Stop, then Start: only the counts since Start begin again.
        rig.g.gateway.stop();
        QVERIFY(!rig.s().running);
        rig.g.gateway.start();
        QCOMPARE(rig.s().savedSinceStart, 0);
        QCOMPARE(rig.s().notPostedSinceStart, 0);
        QCOMPARE(rig.s().postsAccepted, 2);
        QCOMPARE(rig.s().notPosted[size_t(DropCause::Refused)], 1);
        QCOMPARE(rig.s().retries, 1);
    }

    // A retry that falls due while a Test post is out waits behind it; a newer reading
    // that takes its place first leaves it unsent, and so uncounted.
    void retryReplacedBehindATestPost()
    {
        Rig rig;
        rig.g.gateway.start();
        rig.g.port.deviceSends("1,2\r");
        rig.g.socket.connectionFails(QStringLiteral("Connection refused"));
        rig.g.gateway.test();
        rig.g.retryTimer.fire();
        rig.g.port.deviceSends("3,4\r");
        QCOMPARE(rig.s().notPosted[size_t(DropCause::Replaced)], 1);
        rig.reply("HTTP/1.0 200 OK");
        rig.reply("HTTP/1.0 200 OK");
        QCOMPARE(rig.g.socket.sent.size(), 2); // the Test post and the newer reading
        QCOMPARE(rig.s().retries, 0);
        QCOMPARE(rig.s().postsAccepted, 1);
    }

    // A reading given up shows the counts again; after the service's refusal, that refusal
    // first, so that the reason stays in view.
    void countsAfterAReadingGivenUp_data()
    {
        QTest::addColumn<QString>("course");
        QTest::addColumn<QStringList>("statuses"); // after the first reading's "Total saved: 1"
        const QString refused = QStringLiteral("Backend not reached: Connection refused");
        QTest::newRow("refused") << "404"
                                 << QStringList{
                                        "Post not accepted: 404 Not Found",
                                        "Post not accepted: 404 Not Found; Total saved: 1, not "
                                        "posted: 1"};
        QTest::newRow("a newer reading replaces its retry")
            << "retry, newer"
            << QStringList{refused + "; retry in 5 s", "Total saved: 1, not posted: 1"};
        QTest::newRow("fails while a newer reading waits")
            << "newer, fails" << QStringList{refused, "Total saved: 1, not posted: 1"};
        QTest::newRow("stopped while it waits for its retry")
            << "retry, stop"
            << QStringList{refused + "; retry in 5 s", "Total saved: 1, not posted: 1"};
    }
    void countsAfterAReadingGivenUp()
    {
        QFETCH(QString, course);
        QFETCH(QStringList, statuses);
        Rig rig;
        GatewayRecorder view;
        view.attach(rig.g.gateway);
        rig.g.gateway.start();
        rig.g.port.deviceSends("1,2\r");
        rig.reply("HTTP/1.0 200 OK");
        QCOMPARE(view.statuses, QStringList{"Total saved: 1"});
        view.statuses.clear();

        rig.g.port.deviceSends("3,4\r");
        if (course == u"404") {
            rig.reply("HTTP/1.0 404 Not Found");
        } else if (course.startsWith(u"retry")) {
            rig.g.socket.connectionFails(QStringLiteral("Connection refused"));
            if (course.endsWith(u"newer"))
                rig.g.port.deviceSends("5,6\r");
            else
                rig.g.gateway.stop();
        } else {
            rig.g.port.deviceSends("5,6\r");
            rig.g.socket.connectionFails(QStringLiteral("Connection refused"));
        }
        QCOMPARE(view.statuses, statuses);
        QCOMPARE(rig.s().notPostedSinceStart, 1);
    }

    // A front end that shows no counts gets none, and every other text as before; the counts
    // themselves go on, as the next text that has them shows.
    void countsOnlyWhenWanted()
    {
        Rig rig;
        GatewayRecorder view;
        view.attach(rig.g.gateway);
        view.reporter().setCountsWanted(false);
        rig.g.gateway.start();
        rig.g.port.deviceSends("1,2\r");
        rig.reply("HTTP/1.0 200 OK");
        rig.g.port.deviceSends("3,4\r");
        rig.reply("HTTP/1.0 404 Not Found");
        rig.g.port.deviceSends("5,6\r");
        rig.g.socket.connectionFails(QStringLiteral("Connection refused"));
        QCOMPARE(view.statuses,
                 (QStringList{"Post not accepted: 404 Not Found",
                              "Backend not reached: Connection refused; retry in 5 s"}));
        QCOMPARE(rig.s().savedSinceStart, 1);

        view.statuses.clear();
        view.reporter().setCountsWanted(true);
        rig.g.retryTimer.fire();
        rig.reply("HTTP/1.0 200 OK");
        QCOMPARE(view.statuses, QStringList{"Total saved: 2, not posted: 1"});
    }

    // --once: one request at Start whatever Interval says, and no minute brings another.
    void oneReadingOption()
    {
        Rig rig;
        rig.g.settings.setSetting(Setting::Interval, QStringLiteral("not a number"));
        rig.g.gateway.setOptions(GatewayOptions{true});
        rig.g.gateway.start();
        QVERIFY(rig.g.gateway.running());
        QCOMPARE(rig.g.port.written.size(), 1);
        QCOMPARE(rig.s().intervalSeconds, 0);
        for (int minute = 0; minute < 3; ++minute)
            rig.g.timer1.fire();
        QCOMPARE(rig.g.port.written.size(), 1);

        // Without it the same text refuses Start.
        rig.g.gateway.stop();
        rig.g.gateway.setOptions(GatewayOptions{});
        rig.g.gateway.start();
        QVERIFY(!rig.g.gateway.running());
    }
};

QTEST_GUILESS_MAIN(TestStatistics)
#include "TestStatistics.moc"
