/*
 * Exercises the file functions of nimbrel::fs and LocalFileStore against the real file system:
 * whole-file writes, appends, bounded reads and the Latin-1 conversion. init() gives a test its
 * own temporary directory, and outcomes are judged by the bool result, the reason text and what is
 * then found on disk. Cases where a write must stop part-way run in a forked child with a lowered
 * file size limit, so the test process keeps its own limits. The child answers through its exit
 * status and a pipe, after which the parent inspects the files it left behind.
 */
#include "platform/FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = nimbrel::fs;

namespace
{

// Byte i has value i, so the 256 bytes include NUL, CR and LF, which a C string or a text-mode
// write would not carry unchanged.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// passed implies exited. A child killed by a signal has exited false, which tells it apart from
// one whose work ran and returned false; reason holds whatever text the work wrote before the
// child ended.
struct ChildResult {
    bool exited = false;
    bool passed = false;
    QString reason;
};

// Runs work in a child process whose files may not grow past limitBytes (the disk "fills"
// there), with the signal that raises ignored so that writes fail with EFBIG instead; with
// defaultSignal, as a program that never touched the signal has it.
ChildResult withFileSizeLimit(rlim_t limitBytes, const std::function<bool(QString *)> &work,
                              bool defaultSignal = false)
{
    // The defaults mean failure, so the early returns for a failed pipe or fork need set nothing.
    ChildResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return result;
    const pid_t child = ::fork();
    if (child < 0)
        return result;
    if (child == 0) {
        ::close(pipeFds[0]);
        // The signal's disposition is settled before the limit is lowered, so it is in place for
        // the first write that can exceed the limit.
        std::signal(SIGXFSZ, defaultSignal ? SIG_DFL : SIG_IGN);
        const rlimit limit{limitBytes, limitBytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        QString why;
        const bool passed = work(&why);
        // The limit applies to regular files, not to the pipe, so the reason still gets through.
        // The child then leaves by _exit, which skips exit handlers and the flushing of stdio
        // buffers copied from the parent.
        const QByteArray text = why.toUtf8();
        (void)!::write(pipeFds[1], text.constData(), size_t(text.size()));
        ::_exit(passed ? 0 : 1);
    }
    ::close(pipeFds[1]);
    QByteArray reason;
    char buffer[512];
    ssize_t n;
    // read() returns 0 only when no write end is open, which is why the parent closed its own copy
    // first. Draining the pipe before waitpid also keeps a child with a long text from blocking on
    // a full pipe while the parent waits for it.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        reason.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    // WIFEXITED is false when a signal ended the child, and WEXITSTATUS is meaningful only when it
    // is true, hence the order of the two tests.
    result.exited = ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    result.passed = result.exited && WEXITSTATUS(status) == 0;
    result.reason = QString::fromUtf8(reason);
    return result;
}

// Reads through QFile rather than the functions under test, so a fault in readFile cannot hide one
// in a write. The marker text keeps a file that cannot be opened from looking like an empty one.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestFileSystem : public QObject
{
    Q_OBJECT

    // A fresh directory for each test, so each sees only its own files.
    std::unique_ptr<QTemporaryDir> m_tmp;

    QString dir() const { return m_tmp->path(); }
    QString path(const char *name) const { return m_tmp->filePath(QString::fromLatin1(name)); }

private slots:
    // Qt Test calls this before each test function and again before each data row. The new
    // directory is made first; the assignment then destroys the previous QTemporaryDir, which
    // deletes its folder and whatever the last run left in it.
    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
    }

    void executableDirHoldsTheProgram()
    {
        const QString dir = fs::executableDir();
        QCOMPARE(dir, QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
        QVERIFY(!dir.endsWith(QLatin1Char('/')));
    }

    void writeAppendReadRoundTrip()
    {
        const QString file = path("round.ini");
        QString reason;
        QVERIFY2(fs::writeFileAtomic(file, "first\r\n", &reason), qPrintable(reason));
        QVERIFY2(fs::appendFile(file, "second\r\n", &reason), qPrintable(reason));
        QVERIFY2(fs::appendFile(file, "third\r\n", &reason), qPrintable(reason));
        QByteArray data;
        QVERIFY2(fs::readFile(file, &data, &reason), qPrintable(reason));
        QCOMPARE(data, QByteArray("first\r\nsecond\r\nthird\r\n"));

        // Writing empties what was there.
        QVERIFY2(fs::writeFileAtomic(file, "new\r\n", &reason), qPrintable(reason));
        // data still holds the 22 bytes of the first read, so this also shows that readFile
        // replaces the buffer's contents instead of adding to them.
        QVERIFY(fs::readFile(file, &data, &reason));
        QCOMPARE(data, QByteArray("new\r\n"));
        // Writing nothing leaves an empty file, not a missing one: the read that follows must
        // succeed and clear the 5 bytes in data.
        QVERIFY(fs::writeFileAtomic(file, QByteArray(), &reason));
        QVERIFY(fs::readFile(file, &data, &reason));
        QCOMPARE(data, QByteArray());
        // Nothing but the file itself is left in the directory.
        QCOMPARE(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList{"round.ini"});
    }

    void appendCreatesTheFile()
    {
        const QString file = path("log.txt");
        QString reason;
        QVERIFY2(fs::appendFile(file, "line\r\n", &reason), qPrintable(reason));
        QCOMPARE(contents(file), QByteArray("line\r\n"));
    }

    void failuresComeBackAsText()
    {
        QByteArray data = "untouched";
        QString reason;
        // A failed read must leave the caller's buffer alone; the text expected is the system's
        // message for ENOENT.
        QVERIFY(!fs::readFile(path("absent.ini"), &data, &reason));
        QCOMPARE(reason, QStringLiteral("No such file or directory"));
        QCOMPARE(data, QByteArray("untouched"));

        // reason is cleared before each call, so that text found afterwards can only come from
        // that call.
        reason.clear();
        // writeFileAtomic does not create missing parent folders; LocalFileStore::writeAtomic
        // does, as localStoreMakesMissingFolders shows.
        QVERIFY(!fs::writeFileAtomic(path("no-dir/device.ini"), "x", &reason));
        QVERIFY(!reason.isEmpty());
        reason.clear();
        QVERIFY(!fs::appendFile(path("no-dir/log.txt"), "x", &reason));
        QVERIFY(!reason.isEmpty());
        // A directory where a file is expected.
        reason.clear();
        QVERIFY(!fs::readFile(dir(), &data, &reason));
        QVERIFY(!reason.isEmpty());
    }

    void writeFailingPartWayKeepsTheOldFile()
    {
        const QString file = path("feed.ini");
        const QByteArray old = "old contents\r\n";
        QString reason;
        QVERIFY(fs::writeFileAtomic(file, old, &reason));

        // The disk "fills" after 1000 bytes.
        const ChildResult child = withFileSizeLimit(1000, [&file](QString *why) {
            // The result is inverted: the child passes when the write reports failure. Only 1000
            // of the 5000 bytes could go into any one file.
            return !fs::writeFileAtomic(file, QByteArray(5000, 'n'), why);
        });
        QVERIFY(child.exited);
        QVERIFY2(child.passed, "the write that could not finish was reported done");
        QVERIFY(!child.reason.isEmpty());
        QCOMPARE(contents(file), old);
        // Hidden is included so that a leftover temporary file with a leading dot would be noticed
        // too.
        QCOMPARE(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList{"feed.ini"});
    }

    // An append that the disk stops part-way leaves no piece of its line behind, so that the
    // next line starts a line of its own.
    void appendFailingPartWayIsTakenBack()
    {
        const QString file = path("readings.csv");
        QString reason;
        QVERIFY(fs::appendFile(file, "first\r\n", &reason));
        const ChildResult child = withFileSizeLimit(20, [&file](QString *why) {
            // The file holds 7 bytes and may grow to 20, so 13 of this 49-byte line fit. Had they
            // stayed, the file would be full and the 7-byte line after it would fail; once they
            // are taken back it ends at 14. The second call passes no reason pointer, so why keeps
            // the first call's text.
            return !fs::appendFile(file, QByteArray(47, 'v') + "\r\n", why) &&
                   fs::appendFile(file, "short\r\n", nullptr);
        });
        QVERIFY(child.exited);
        QVERIFY2(child.passed, qPrintable(child.reason));
        QCOMPARE(child.reason, QStringLiteral("File too large"));
        QCOMPARE(contents(file), QByteArray("first\r\nshort\r\n"));
    }

    // A limit on the size of the program's files (ulimit -f, a unit's LimitFSIZE) fails the
    // append as a full disk would; its signal does not end the program.
    void appendPastTheFileSizeLimitIsAFailure()
    {
        const QString file = path("readings.csv");
        QString reason;
        QVERIFY(fs::appendFile(file, "first\r\n", &reason));
        const ChildResult child = withFileSizeLimit(
            20,
            [&file](QString *why) {
                // Unlike in the test above, SIGXFSZ has its default action here and appendFile
                // gets true as its last argument. The sizes are the same: 7 bytes present, 49
                // refused, 7 accepted.
                return !fs::appendFile(file, QByteArray(47, 'v') + "\r\n", why, true) &&
                       fs::appendFile(file, "short\r\n", nullptr, true);
            },
            true);
        // The default action of SIGXFSZ ends the process, so exited would be false if the signal
        // took effect.
        QVERIFY(child.exited);
        QVERIFY2(child.passed, qPrintable(child.reason));
        QCOMPARE(child.reason, QStringLiteral("File too large"));
        QCOMPARE(contents(file), QByteArray("first\r\nshort\r\n"));
    }

    // The log file is appended to only where it is a regular file, and choosing a FIFO never
    // has the program wait for a reader.
    void appendsOnlyToRegularFiles_data()
    {
        // A shape starting with "fifo" makes a FIFO, one starting with a slash is the target of a
        // symbolic link, and anything else makes a folder.
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO without a reader") << "fifo" << "it is a FIFO, not a regular file";
        QTest::newRow("FIFO with a reader") << "fifo+reader" << "it is a FIFO, not a regular file";
        QTest::newRow("device") << "/dev/null" << "it is a device, not a regular file";
        // This text is the system's own message for EISDIR, unlike the worded reasons of the other
        // rows.
        QTest::newRow("folder") << "folder" << "Is a directory";
    }

    void appendsOnlyToRegularFiles()
    {
        QFETCH(QString, shape);
        QFETCH(QString, reason);
        const QString file = path("readings.csv");
        const QByteArray name = QFile::encodeName(file);
        int reader = -1;
        if (shape.startsWith(u"fifo")) {
            QVERIFY(::mkfifo(name.constData(), 0600) == 0);
            // O_NONBLOCK lets the read end open at once although no writer exists. With a reader
            // present, opening for writing would succeed, so the refusal cannot rest on a failed
            // open alone.
            if (shape.endsWith(u"reader"))
                QVERIFY((reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK)) >= 0);
        } else if (shape.startsWith(u'/')) {
            // The path given to appendFile is a link, so what counts is the kind of file it leads
            // to.
            QVERIFY(QFile::link(shape, file));
        } else {
            QVERIFY(QDir().mkdir(file));
        }
        QString why;
        QVERIFY(!fs::appendFile(file, "line\r\n", &why));
        QCOMPARE(why, reason);
        if (reader >= 0) {
            char byte;
            // End of file, rather than a byte or EAGAIN, means that nothing was written and that
            // no write end was left open.
            QCOMPARE(::read(reader, &byte, 1), ssize_t(0));
            ::close(reader);
        }
    }

    // Only a regular file of a bounded size is read; the open never waits (a FIFO without a
    // writer) and a device is never read without end.
    void readsOnlyBoundedRegularFiles_data()
    {
        // An empty reason marks the one row whose read must succeed.
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO") << "fifo"
                              << "it is a FIFO, not a regular file";
        QTest::newRow("device") << "/dev/zero"
                                << "it is a device, not a regular file";
        QTest::newRow("folder") << "folder"
                                << "it is a folder, not a file";
        QTest::newRow("sparse 1 GB") << "sparse"
                                     << "it is larger than 64 KiB";
        QTest::newRow("one byte past the bound") << "bound+1"
                                                 << "it is larger than 64 KiB";
        QTest::newRow("loop of links") << "loop"
                                       << "too many levels of symbolic links";
        QTest::newRow("at the bound") << "bound"
                                      << "";
    }

    void readsOnlyBoundedRegularFiles()
    {
        QFETCH(QString, shape);
        QFETCH(QString, reason);
        const QString path = this->path("device.ini");
        const QByteArray name = QFile::encodeName(path);
        // The sparse file reaches 1 GB by truncate alone, without writing that data. The loop is a
        // link that points to itself. In the last branch the comparison adds 1 or 0, giving a file
        // one byte past the bound or exactly at it.
        if (shape == u"fifo")
            QVERIFY(::mkfifo(name.constData(), 0600) == 0);
        else if (shape.startsWith(u'/'))
            QVERIFY(QFile::link(shape, path));
        else if (shape == u"folder")
            QVERIFY(QDir().mkdir(path));
        else if (shape == u"sparse")
            QVERIFY(fs::writeFileAtomic(path, {}, nullptr) &&
                    ::truncate(name.constData(), 1LL << 30) == 0);
        else if (shape == u"loop")
            QVERIFY(QFile::link(path, path));
        else
            QVERIFY(fs::writeFileAtomic(
                path, QByteArray(fs::kMaxSettingsFileSize + (shape == u"bound+1"), 'x'), nullptr));

        nimbrel::LocalFileStore store;
        // exists() must be true for every shape, even for the link that leads to no file.
        QVERIFY(store.exists(path));
        QByteArray data = "before";
        QString why;
        QCOMPARE(store.read(path, &data, &why), reason.isEmpty());
        QCOMPARE(why, reason);
        // 6 is the length of "before": a refused read leaves the buffer as it was.
        QCOMPARE(data.size(), reason.isEmpty() ? fs::kMaxSettingsFileSize : 6);
    }

    void latin1BytesRoundTrip()
    {
        QString text;
        for (int i = 0; i < 256; ++i)
            text.append(QChar(i));
        // Code points 0 to 255 map to the byte of the same value in both directions, so no
        // character here may turn into a question mark.
        QCOMPARE(fs::toCodePage(text), allByteValues());
        QCOMPARE(fs::fromCodePage(allByteValues()), text);

        const QString file = path("bytes.bin");
        QString reason;
        QVERIFY2(fs::writeFileAtomic(file, fs::toCodePage(text), &reason), qPrintable(reason));
        QVERIFY2(fs::appendFile(file, fs::toCodePage(text), &reason), qPrintable(reason));
        QByteArray data;
        QVERIFY(fs::readFile(file, &data, &reason));
        // Writing and then appending gives 512 bytes; a line-end translation or a stop at NUL
        // would show up here.
        QCOMPARE(data, allByteValues() + allByteValues());
        QCOMPARE(fs::fromCodePage(data), text + text);
    }

    // The first save into a settings folder that does not exist yet makes it, with the
    // folders above it; a folder that cannot be made (a plain file in the way) fails the
    // write with a reason and changes nothing.
    void localStoreMakesMissingFolders()
    {
        nimbrel::LocalFileStore store;
        const QString file = path("config/NimbrelGate/nimbrel.ini");
        QString reason;
        QVERIFY(!store.exists(file));
        QVERIFY2(store.writeAtomic(file, "a, MEMBER\r\n", &reason), qPrintable(reason));
        QVERIFY(store.exists(file));
        QByteArray data;
        QVERIFY(store.read(file, &data, &reason));
        QCOMPARE(data, QByteArray("a, MEMBER\r\n"));
        QCOMPARE(QDir(path("config/NimbrelGate")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"nimbrel.ini"});

        // A regular file now stands where the next path needs a folder, so the folders below it
        // cannot be made.
        QVERIFY(fs::writeFileAtomic(path("plain"), "x", &reason));
        reason.clear();
        QVERIFY(!store.writeAtomic(path("plain/NimbrelGate/device.ini"), "y", &reason));
        QVERIFY(!reason.isEmpty());
        QCOMPARE(contents(path("plain")), QByteArray("x"));
    }

    void charactersBeyondTheCodePageBecomeQuestionMarks()
    {
        // U+20AC lies above U+00FF and becomes a question mark, while U+00B0 becomes byte 0xB0.
        // The expected literal is split because the C after \xb0 would otherwise be read as
        // another hex digit.
        QCOMPARE(fs::toCodePage(QStringLiteral("5 \u20ac, 3 \u00b0C")), QByteArray("5 ?, 3 \xb0"
                                                                                   "C"));
    }
};

// Creates a QCoreApplication, which applicationFilePath() needs, without requiring a display.
QTEST_GUILESS_MAIN(TestFileSystem)
#include "TestFileSystem.moc"
