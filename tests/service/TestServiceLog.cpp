/*
 * Sends messages through ServiceLog into a pipe and compares the bytes that come out. Two layouts
 * are covered: journal lines with a <n> level prefix, and lines that begin with a time stamp; the
 * choice depends on whether JOURNAL_STREAM names the device and inode of the log's descriptor.
 * streamId builds that value, and the tests set it before they construct the log. A fixed clock
 * from at makes the stamps predictable, and drain collects the output. init and cleanup give each
 * test or row its own pipe and an unset variable.
 */
#include "service/ServiceLog.h"

#include <QTemporaryFile>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using nimbrel::ServiceLog;
using nimbrel::Severity;

Q_DECLARE_METATYPE(nimbrel::Severity)

namespace
{

// The moment has a fixed offset instead of the machine's zone, so the expected stamps hold on any
// host and in any season. 3600 gives +01:00, and -(3 * 3600 + 1800), which is -12600, gives
// -03:30.
QDateTime at(int offsetSeconds)
{
    return QDateTime(QDate(2026, 12, 22), QTime(10, 15, 0), QTimeZone(offsetSeconds));
}

// Builds the form systemd uses in JOURNAL_STREAM: device and inode in decimal with a colon between
// them. Returns a null array if the descriptor cannot be examined.
QByteArray streamId(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return {};
    return QByteArray::number(qulonglong(st.st_dev)) + ':' +
           QByteArray::number(qulonglong(st.st_ino));
}

// Relies on the read end being non-blocking: the write end is still open, so a blocking read of
// the emptied pipe would wait forever instead of ending the loop with -1.
QByteArray drain(int fd)
{
    QByteArray all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, n);
    return all;
}

} // namespace

class TestServiceLog : public QObject
{
    Q_OBJECT

    int m_pipe[2] = {-1, -1};

private slots:
    void init()
    {
        // O_NONBLOCK is what lets drain stop. It also keeps a write to a full pipe from hanging,
        // since the same thread writes and reads.
        QVERIFY(::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) == 0);
        // The tests may themselves run inside a systemd unit, which would pass its own value on to
        // them.
        qunsetenv("JOURNAL_STREAM");
    }

    void cleanup()
    {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        // Done here and not in the tests, since a failed comparison leaves a test early but
        // cleanup still runs.
        qunsetenv("JOURNAL_STREAM");
    }

    void formatsEachLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Severity>("severity");
        QTest::addColumn<bool>("journal");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("one line") << "Total saved: 1" << Severity::Info << false << 3600
                                  << QByteArray("2026-12-22T10:15:00+01:00 Total saved: 1\n");
        QTest::newRow("west of UTC") << "x" << Severity::Warning << false << -(3 * 3600 + 1800)
                                     << QByteArray("2026-12-22T10:15:00-03:30 x\n");
        // UTC is written as +00:00 and not as Z, so the stamp has 25 characters whatever the
        // offset.
        QTest::newRow("UTC keeps its offset") << "x" << Severity::Failure << false << 0
                                              << QByteArray("2026-12-22T10:15:00+00:00 x\n");
        // CR LF counts as one line end, otherwise an empty line would appear between "first" and
        // "second". Further lines are indented by two blanks in place of a stamp.
        QTest::newRow("lines: LF, CR LF, CR")
            << "Not posted: refused\nfirst\r\nsecond\rthird" << Severity::Warning << false << 3600
            << QByteArray("2026-12-22T10:15:00+01:00 Not posted: refused\n  first\n  second\n"
                          "  third\n");
        // A line end that closes the message adds no further line; an empty line inside it, as in
        // the next row, is kept and indented.
        QTest::newRow("a final line end")
            << "done\r\n"
            << Severity::Info << false << 3600 << QByteArray("2026-12-22T10:15:00+01:00 done\n");
        QTest::newRow("an empty line inside")
            << "a\n\nb" << Severity::Info << false << 3600
            << QByteArray("2026-12-22T10:15:00+01:00 a\n  \n  b\n");
        QTest::newRow("empty message")
            << "" << Severity::Info << false << 3600 << QByteArray("2026-12-22T10:15:00+01:00 \n");
        // The expected literal is split after \xbc because a hex escape takes in all hex digits
        // that follow, and the "c" of "ckmeldung" is one.
        QTest::newRow("not ASCII, as UTF-8")
            << QStringLiteral("R\u00fcckmeldung") << Severity::Info << false << 3600
            << QByteArray("2026-12-22T10:15:00+01:00 R\xc3\xbc"
                          "ckmeldung\n");

        // The prefixes are syslog levels: 3 error, 4 warning, 6 information. The journal stamps
        // entries itself, so the offset has no effect in these rows.
        QTest::newRow("journal: failure") << "Not started: no port" << Severity::Failure << true
                                          << 3600 << QByteArray("<3>Not started: no port\n");
        QTest::newRow("journal: warning")
            << "x" << Severity::Warning << true << 3600 << QByteArray("<4>x\n");
        QTest::newRow("journal: info")
            << "x" << Severity::Info << true << 3600 << QByteArray("<6>x\n");
        // What a device or a backend sent: no terminal or journal reader takes it as a command.
        QTest::newRow("control characters escaped")
            << QString::fromLatin1("a\x1b[2Jb\x07"
                                   "c\0d\te\x7f",
                                   13) +
                   QChar(0x85) + QChar(0x2028) + QStringLiteral("f")
            << Severity::Info << false << 3600
            << QByteArray("2026-12-22T10:15:00+01:00 a\\x1b[2Jb\\x07c\\x00d\\x09e\\x7f\\x85"
                          "\\u2028f\n");
        // Each line gets its prefix, or the journal would take the further lines as notices.
        QTest::newRow("journal: lines")
            << "Not started:\r\nbad speed\nfix it" << Severity::Failure << true << 3600
            << QByteArray("<3>Not started:\n<3>  bad speed\n<3>  fix it\n");
    }

    void formatsEachLine()
    {
        QFETCH(QString, text);
        QFETCH(Severity, severity);
        QFETCH(bool, journal);
        QFETCH(int, offset);
        QFETCH(QByteArray, expected);
        // format is checked by itself first, so a failure here points at the layout and one
        // further down at the choice of mode or the writing.
        QCOMPARE(ServiceLog::format(text, severity, journal, at(offset)), expected);

        // The same bytes reach the descriptor, in one piece.
        if (journal)
            qputenv("JOURNAL_STREAM", streamId(m_pipe[1]));
        const ServiceLog log(m_pipe[1], [offset] { return at(offset); });
        QCOMPARE(log.journalMode(), journal);
        log.write(text, severity);
        QCOMPARE(drain(m_pipe[0]), expected);
    }

    // A huge message is cut; the password is masked wherever it stands, also form-encoded.
    void boundedAndMasked()
    {
        ServiceLog log(m_pipe[1], [] { return at(0); });
        // One call registers two forms: the text itself and its form encoding, where "&" becomes
        // %26 and the blank becomes "+", giving "s3cr%26t+pw".
        log.addSecret(QStringLiteral("s3cr&t pw"));
        log.addSecret(QStringLiteral("pw")); // too short to mask without masking words
        // Both forms turn into eight asterisks, while the "&x" after the encoded one and the lone
        // "pw" at the end stay readable.
        log.write(QStringLiteral("feedpassword=s3cr%26t+pw&x echo s3cr&t pw, pw"), Severity::Info);
        QCOMPARE(drain(m_pipe[0]), QByteArray("2026-12-22T10:15:00+00:00 feedpassword=********&x "
                                              "echo ********, pw\n"));
        log.write(QString(100000, QLatin1Char('x')), Severity::Info);
        const QByteArray cut = drain(m_pipe[0]);
        // The 100 bytes leave room for what surrounds the kept text: 26 for the stamp and its
        // blank, and about 35 for the notice at the end. Each "x" is one byte, so bytes and
        // characters agree here.
        QVERIFY2(cut.size() < ServiceLog::kMessageLimit + 100, QByteArray::number(cut.size()));
        QVERIFY(cut.endsWith(" [" + QByteArray::number(100000 - ServiceLog::kMessageLimit) +
                             " more characters not shown]\n"));
    }

    // Every reload hands the password again; it is kept once.
    void secretGivenAgainKeptOnce()
    {
        ServiceLog log(m_pipe[1], [] { return at(0); });
        for (int reload = 0; reload < 3; ++reload)
            log.addSecret(QStringLiteral("s3cr&t pw"));
        // Three calls leave two entries, the plain form first and then the encoded one.
        QCOMPARE(log.secrets(),
                 QStringList({QStringLiteral("s3cr&t pw"), QStringLiteral("s3cr%26t+pw")}));
        // "newpass1" has nothing to encode, so its two forms are equal and count once: 2 + 1 = 3.
        // The earlier password stays masked after a change.
        log.addSecret(QStringLiteral("newpass1"));
        QCOMPARE(log.secrets().size(), 3);
    }

    // Debug lines: the journal's <7> on every line, a text that holds "<6>" left alone;
    // elsewhere stamped as any other line.
    void writesDebugLines_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("journal") << true << QByteArray("<7>Sent <6> to 1\n<7>  Host: x\n");
        QTest::newRow("no journal")
            << false << QByteArray("2026-12-22T10:15:00+01:00 Sent <6> to 1\n  Host: x\n");
    }

    void writesDebugLines()
    {
        QFETCH(bool, journal);
        QFETCH(QByteArray, expected);
        if (journal)
            qputenv("JOURNAL_STREAM", streamId(m_pipe[1]));
        const ServiceLog log(m_pipe[1], [] { return at(3600); });
        log.writeDebug(QStringLiteral("Sent <6> to 1\nHost: x"));
        QCOMPARE(drain(m_pipe[0]), expected);
    }

    void journalOnlyWhenTheStreamIsStandardError_data()
    {
        QTest::addColumn<QByteArray>("value"); // "own": the pipe's numbers; "other": a file's
        QTest::addColumn<bool>("journal");
        QTest::newRow("the pipe's own numbers") << QByteArray("own") << true;
        QTest::newRow("another file's numbers") << QByteArray("other") << false;
        // A null array, which the test takes as "leave the variable unset".
        QTest::newRow("not set") << QByteArray() << false;
        // The device is right and the colon is there, but the inode is absent: half a match must
        // not count as the journal.
        QTest::newRow("no inode") << QByteArray("own-dev") << false;
        QTest::newRow("not numbers") << QByteArray("journal:yes") << false;
    }

    // Standard error passed on to a child, or redirected in a shell inside the unit, keeps
    // the variable but is no longer the journal: it then gets time stamps.
    void journalOnlyWhenTheStreamIsStandardError()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, journal);
        QTemporaryFile other;
        QVERIFY(other.open());
        // The real numbers exist only once the pipe and the file are open, so the table holds
        // words that are replaced here.
        if (value == "own")
            value = streamId(m_pipe[1]);
        else if (value == "other")
            value = streamId(int(other.handle()));
        else if (value == "own-dev")
            value = streamId(m_pipe[1]).split(':').constFirst() + ':';
        if (!value.isNull())
            qputenv("JOURNAL_STREAM", value);
        // The static check is tested first; the log written to below must then come to the same
        // answer by itself.
        QCOMPARE(ServiceLog::isJournalStream(m_pipe[1]), journal);

        const ServiceLog log(m_pipe[1], [] { return at(3600); });
        log.write(QStringLiteral("Started on /dev/ttyUSB0"), Severity::Info);
        QCOMPARE(drain(m_pipe[0]), journal ? QByteArray("<6>Started on /dev/ttyUSB0\n")
                                           : QByteArray("2026-12-22T10:15:00+01:00 Started on "
                                                        "/dev/ttyUSB0\n"));
    }

    // The journal's stream is a socket; once journald has let go of it, a line must not end
    // the program with SIGPIPE.
    void journalGoneDoesNotEndTheProgram()
    {
        int pair[2];
        // A socket pair is used because its other end can be closed to play the part of a journald
        // that has gone.
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        qputenv("JOURNAL_STREAM", streamId(pair[0]));
        const ServiceLog log(pair[0]);
        QVERIFY(log.journalMode());
        ::close(pair[1]);
        // Nothing is compared afterwards: if the write raised SIGPIPE with its default action, the
        // test program would end here, so reaching the next line is the check.
        log.write(QStringLiteral("Stopped"), Severity::Info);
        ::close(pair[0]);
        // A closed descriptor: nothing to write to, nothing to fail.
        ServiceLog(pair[0]).write(QStringLiteral("Stopped"), Severity::Info);
    }

    void localTimeByDefault()
    {
        // No clock is passed, so the log has to use the current local time.
        const ServiceLog log(m_pipe[1]);
        const QDateTime before = QDateTime::currentDateTime();
        log.write(QStringLiteral("x"), Severity::Info);
        const QByteArray line = drain(m_pipe[0]);
        // The first 25 characters are the whole stamp, as in 2026-12-22T10:15:00+01:00.
        const QDateTime stamped =
            QDateTime::fromString(QString::fromLatin1(line.left(25)), Qt::ISODate);
        QVERIFY2(stamped.isValid(), line.constData());
        QCOMPARE(stamped.offsetFromUtc(), before.offsetFromUtc());
        // The stamp has no fractions of a second, so it can lie slightly before the time taken
        // earlier; hence the absolute value and the small margin.
        QVERIFY(qAbs(stamped.secsTo(before)) <= 2);
    }
};

QTEST_GUILESS_MAIN(TestServiceLog)
#include "TestServiceLog.moc"
