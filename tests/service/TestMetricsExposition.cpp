// The exposition of a statistics record, as Prometheus' own checker reads it, and the
// values it must show exactly: counts, cumulative buckets, the readings that are numbers,
// the times that are there, escaped labels, and nothing of the sign-in or the feed.
#include "service/MetricsExposition.h"
#include "tests/support/NeedProgram.h"

#include <QProcess>
#include <QTest>

using namespace nimbrel;

namespace
{

// promtool's verdict: empty when it finds nothing to say.
QByteArray promtoolSays(const QString &promtool, const QByteArray &exposition)
{
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    // Failures to run come back as text too, so that an empty result can only mean that promtool
    // ran and had no complaint.
    if (!check.waitForStarted(10000))
        return "promtool did not start";
    check.write(exposition);
    // promtool reads its input to the end, so without this it would go on waiting and the call
    // below would time out.
    check.closeWriteChannel();
    if (!check.waitForFinished(10000))
        return "promtool did not end";
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    // Any output counts as a complaint, even with status 0. The status is added to the text, so a
    // silent failure does not come back empty.
    return check.exitCode() == 0 && said.trimmed().isEmpty()
               ? QByteArray()
               : said + " (status " + QByteArray::number(check.exitCode()) + ')';
}

// The sample lines of one series, by its name and labels as written.
QByteArray sampleOf(const QByteArray &exposition, const QByteArray &series)
{
    // The space after the series makes the match end there, so a longer name with the same
    // beginning is not taken. The first matching line is used, and the text after the space is its
    // value.
    for (const QByteArray &line : exposition.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1);
    // Tells a missing sample from one that shows 0.
    return "<none>";
}

// A record with known figures that the rows of showsTheRecord_data rely on; a change here must be
// carried over to the values expected there.
Statistics busyRecord()
{
    Statistics s;
    s.postsAccepted = 41;
    s.notPosted = {2, 3, 1};
    s.failures = {1, 0, 0, 1, 4, 0, 0};
    s.retries = 5;
    s.packets = {47, 1, 0, 2};
    s.deviceReopens = 1;
    s.valuesNotNumbers = 3;
    // These counts are per bucket, while the exposition adds them up: 10 at 5 ms, 10 + 30 = 40 at
    // 50 ms, still 40 at 30 s, and 41 at +Inf, where the last one falls.
    s.postDurations.counts[2] = 10; // up to 5 ms
    s.postDurations.counts[5] = 30; // up to 50 ms
    s.postDurations.counts.back() = 1;
    s.postDurations.count = 41;
    // 32.25 has an exact binary form, so the sum can be compared as text.
    s.postDurations.sumSeconds = 1.25 + 31;
    s.running = true;
    s.deviceOpen = true;
    s.postsPending = 1;
    s.intervalSeconds = 60;
    Reading reading;
    // Names and values pair up by index. The six cover a plain number, a decimal comma, a text, a
    // name with quote, backslash and line break around an exponent value with spaces, a repeated
    // name and an empty one.
    reading.names = {QStringLiteral("temp"),  QStringLiteral("rh"),
                     QStringLiteral("state"), QStringLiteral("we\"ird\\na\nme"),
                     QStringLiteral("temp"),  QStringLiteral("")};
    reading.values = {QStringLiteral("27.8"),   QStringLiteral("45,5"), QStringLiteral("OK"),
                      QStringLiteral(" -3e2 "), QStringLiteral("99"),   QStringLiteral("5")};
    // Half a second past the whole, to show that the fraction survives: 1766400000500 ms must
    // appear as 1766400000.5.
    reading.receivedAt = QDateTime::fromMSecsSinceEpoch(1766400000500, Qt::UTC);
    s.lastReading = reading;
    s.lastAcceptedPostAt = QDateTime::fromMSecsSinceEpoch(1766400001000, Qt::UTC);
    s.lastFailureAt = QDateTime::fromMSecsSinceEpoch(1766300000000, Qt::UTC);
    return s;
}

// Fixed process figures, so that the text does not vary with the machine or the run.
ProcessFigures someProcess()
{
    ProcessFigures p;
    p.cpuSeconds = 1.5;
    p.residentBytes = 4 << 20;
    p.openDescriptors = 9;
    p.startTimeSeconds = 1766390000.25;
    return p;
}

} // namespace

class TestMetricsExposition : public QObject
{
    Q_OBJECT

private slots:
    // A record with everything in it, a fresh one, and /proc as this process reads it.
    void passesPromtool_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("ownProcess");
        // The fresh row uses a default record, which checks that families without a sample still
        // pass, and real figures in place of the made-up ones.
        QTest::newRow("busy") << true << false;
        QTest::newRow("fresh, this process") << false << true;
    }

    void passesPromtool()
    {
        QFETCH(bool, busy);
        QFETCH(bool, ownProcess);
        NIMBREL_NEED_PROGRAM(promtool, "promtool", "prometheus");
        const QByteArray text = metricsExposition(
            busy ? busyRecord() : Statistics(), ownProcess ? ProcessFigures::read() : someProcess(),
            QStringLiteral("1.2.3"));
        const QByteArray said = promtoolSays(promtool, text);
        // On failure the whole exposition is printed after the complaint, since promtool's words
        // alone may not show the line at fault.
        QVERIFY2(said.isEmpty(), (said + '\n' + text).constData());
        // Every family has both lines.
        QCOMPARE(text.count("# HELP "), text.count("# TYPE "));
        QCOMPARE(sampleOf(text, "nimbrelgate_build_info{version=\"1.2.3\"}"), "1");
        if (ownProcess) {
            // A process normally has its three standard streams open, hence more than 2. A missing
            // sample converts to 0 and fails here as well.
            QVERIFY(sampleOf(text, "process_open_fds").toInt() > 2);
            // The shift binds tighter than the comparison, so this asks for more than 1048576
            // bytes.
            QVERIFY(sampleOf(text, "process_resident_memory_bytes").toLongLong() > 1 << 20);
            const double started = sampleOf(text, "process_start_time_seconds").toDouble();
            // This process started moments ago; ten minutes of slack still catch a wrong unit or a
            // time counted from boot.
            QVERIFY(qAbs(started - double(QDateTime::currentSecsSinceEpoch())) < 600);
        }
    }

    void showsTheRecord_data()
    {
        QTest::addColumn<QByteArray>("series");
        // Values are compared as bytes, so the rows also fix how numbers are written: "41", not
        // "41.0".
        QTest::addColumn<QByteArray>("value"); // "<none>": no sample

        QTest::newRow("accepted") << QByteArray("nimbrelgate_posts_accepted_total")
                                  << QByteArray("41");
        QTest::newRow("not retried")
            << QByteArray("nimbrelgate_readings_not_posted_total{cause=\"not_retried\"}")
            << QByteArray("2");
        QTest::newRow("stopped") << QByteArray(
                                        "nimbrelgate_readings_not_posted_total{cause=\"stopped\"}")
                                 << QByteArray("1");
        QTest::newRow("client error")
            << QByteArray("nimbrelgate_post_failures_total{kind=\"client_error\"}")
            << QByteArray("1");
        QTest::newRow("server error")
            << QByteArray("nimbrelgate_post_failures_total{kind=\"server_error\"}")
            << QByteArray("4");
        QTest::newRow("not sent") << QByteArray(
                                         "nimbrelgate_post_failures_total{kind=\"not_sent\"}")
                                  << QByteArray("0");
        QTest::newRow("device timeout")
            << QByteArray("nimbrelgate_packets_total{outcome=\"device_timeout\"}")
            << QByteArray("2");
        QTest::newRow("interval") << QByteArray("nimbrelgate_interval_seconds") << QByteArray("60");
        QTest::newRow("pending") << QByteArray("nimbrelgate_posts_pending") << QByteArray("1");
        QTest::newRow("last reading") << QByteArray("nimbrelgate_last_reading_timestamp_seconds")
                                      << QByteArray("1766400000.5");
        QTest::newRow("last accepted")
            << QByteArray("nimbrelgate_last_accepted_post_timestamp_seconds")
            << QByteArray("1766400001");
        QTest::newRow("point") << QByteArray("nimbrelgate_reading{variable=\"temp\"}")
                               << QByteArray("27.8");
        // The record has "45,5"; the comma must be read as a decimal point.
        QTest::newRow("comma") << QByteArray("nimbrelgate_reading{variable=\"rh\"}")
                               << QByteArray("45.5");
        QTest::newRow("not a number")
            << QByteArray("nimbrelgate_reading{variable=\"state\"}") << QByteArray("<none>");
        // Once C++ has read this literal, the label has a backslash before the quote, a doubled
        // backslash, and a backslash and "n" for the line break. A raw line break would split the
        // sample in two. The value " -3e2 " comes out as -300.
        QTest::newRow("escaped name, exponent")
            << QByteArray("nimbrelgate_reading{variable=\"we\\\"ird\\\\na\\nme\"}")
            << QByteArray("-300");
        QTest::newRow("empty name")
            << QByteArray("nimbrelgate_reading{variable=\"\"}") << QByteArray("<none>");
        QTest::newRow("bucket 1 ms")
            << QByteArray("nimbrelgate_post_duration_seconds_bucket{le=\"0.001\"}")
            << QByteArray("0");
        QTest::newRow("bucket 5 ms")
            << QByteArray("nimbrelgate_post_duration_seconds_bucket{le=\"0.005\"}")
            << QByteArray("10");
        QTest::newRow("bucket 50 ms")
            << QByteArray("nimbrelgate_post_duration_seconds_bucket{le=\"0.05\"}")
            << QByteArray("40");
        // The slowest post lies beyond this last finite bound, so it is counted under +Inf alone.
        QTest::newRow("bucket 30 s")
            << QByteArray("nimbrelgate_post_duration_seconds_bucket{le=\"30\"}")
            << QByteArray("40");
        QTest::newRow("bucket +Inf")
            << QByteArray("nimbrelgate_post_duration_seconds_bucket{le=\"+Inf\"}")
            << QByteArray("41");
        QTest::newRow("sum") << QByteArray("nimbrelgate_post_duration_seconds_sum")
                             << QByteArray("32.25");
        QTest::newRow("count") << QByteArray("nimbrelgate_post_duration_seconds_count")
                               << QByteArray("41");
    }

    void showsTheRecord()
    {
        QFETCH(QByteArray, series);
        QFETCH(QByteArray, value);
        const QByteArray text = metricsExposition(busyRecord(), someProcess(), QStringLiteral("1"));
        QCOMPARE(sampleOf(text, series), value);
        // The first slot of a name stands; the later one is not a second series.
        QCOMPARE(text.count("nimbrelgate_reading{variable=\"temp\"}"), 1);
    }

    // Until the first of each, no time is shown: 0 would read as 1970.
    void leavesOutTimesNotYetThere()
    {
        // A default record has had no reading, accepted post or failure, so all three times are
        // unset.
        const QByteArray text = metricsExposition(Statistics(), someProcess(), QStringLiteral("1"));
        for (const char *name : {"nimbrelgate_last_reading_timestamp_seconds",
                                 "nimbrelgate_last_accepted_post_timestamp_seconds",
                                 "nimbrelgate_last_failure_timestamp_seconds"}) {
            QCOMPARE(sampleOf(text, name), QByteArray("<none>"));
            // The family is still declared; only its sample is missing.
            QVERIFY(text.contains(QByteArray("# TYPE ") + name + " gauge\n"));
        }
        // The brace limits the search to samples. Without it the TYPE line of this family and the
        // name nimbrelgate_readings_not_posted_total would match too.
        QVERIFY(!text.contains("nimbrelgate_reading{"));
    }
};

QTEST_GUILESS_MAIN(TestMetricsExposition)
#include "TestMetricsExposition.moc"
