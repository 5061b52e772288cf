/*
 * Checks that a settings folder has one lock holder at a time, across processes and within one.
 * Helper processes, wrapped in Holder, take the lock and report one line on standard output, and
 * that line is compared with process ids the test knows. The test process also calls
 * InstanceLock::acquire itself, to look at the refusal it fills in and to be the holder a helper
 * must name. A lock lasts as long as its Holder or lock variable, so the scope and order of these
 * locals are part of each test. The tests work in a temporary folder that is replaced before each
 * run.
 */
#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using nimbrel::alreadyRunningText;
using nimbrel::InstanceLock;
using nimbrel::InstanceLockRefusal;

namespace
{

// A lock holder in a process of its own, started on a folder; its first line says whether it
// took the lock.
struct Holder {
    // Held by pointer because a QProcess can be neither copied nor moved, while a Holder is
    // returned by value and kept in a vector.
    std::unique_ptr<QProcess> process;
    QByteArray line;

    // Has to be spelled out: declaring the move constructor below takes away the implicit default
    // one.
    Holder() = default;
    // The destructor would otherwise suppress the implicit move. A moved-from Holder has a null
    // process, so only the new owner ends the helper.
    Holder(Holder &&) = default;
    // The end of its input ends a holder that still runs.
    ~Holder()
    {
        // The pointer is null in a Holder never launched or moved from. Closing the channel gives
        // the helper's fgets an end of file, so it leaves main and drops the lock; the wait makes
        // the folder free again before the next step runs.
        if (process && process->state() != QProcess::NotRunning) {
            process->closeWriteChannel();
            process->waitForFinished(5000);
        }
    }
    // Valid only after launchHolder. QProcess gives 0 once the process has ended, so compare ids
    // while the holder still runs.
    qint64 pid() const { return process->processId(); }
};

// Starts the helper without waiting for it, so that a caller can launch several before it reads
// the first answer.
void launchHolder(Holder &h, const QString &settingsDir, const QProcessEnvironment &env)
{
    h.process = std::make_unique<QProcess>();
    // Error output goes to the test's own, which leaves standard output to the one line that is
    // parsed.
    h.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    h.process->setProcessEnvironment(env);
    h.process->start(QStringLiteral(NIMBREL_LOCK_HOLDER), {settingsDir});
}

// Fills in the line, or leaves it empty when the helper does not start or says nothing in time;
// the caller's comparison then fails.
void readHolderLine(Holder &h)
{
    if (!h.process->waitForStarted(5000))
        return;
    QDeadlineTimer deadline(10000);
    // A refused helper prints and exits at once, so the end of the process also ends the loop;
    // what it wrote is still buffered for readLine below. The 100 ms slices let the 10 s deadline
    // be checked between waits.
    while (!h.process->canReadLine() && !deadline.hasExpired() &&
           h.process->state() == QProcess::Running)
        h.process->waitForReadyRead(100);
    h.line = h.process->readLine().trimmed();
}

// The lock lives as long as the returned Holder. Keep it in a variable to hold the folder; a
// temporary, as in startHolder(dir).line, ends with its statement and suits only a helper expected
// to be refused.
Holder startHolder(const QString &settingsDir,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    Holder h;
    launchHolder(h, settingsDir, env);
    readHolderLine(h);
    return h;
}

} // namespace

class TestInstanceLock : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_tmp;

    QString folder(const QString &name) const
    {
        // Parents are made too, and a folder that exists already is simply returned, so calling
        // this twice for one name does no harm.
        const QString path = m_tmp->filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // The environment of a program in a unit (systemd's runtime folder of its own) or in a
    // shell (the user's, or none).
    QProcessEnvironment environment(const QString &kind) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables go first, so that the environment the test was started in cannot leak
        // into a case. Any kind other than "unit" and "desktop", such as "shell", is left with
        // neither.
        env.remove(QStringLiteral("RUNTIME_DIRECTORY"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (kind == QLatin1String("unit"))
            env.insert(QStringLiteral("RUNTIME_DIRECTORY"), folder(QStringLiteral("run/unit")));
        else if (kind == QLatin1String("desktop"))
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder(QStringLiteral("run/user")));
        return env;
    }

private slots:
    void init()
    {
        // Qt Test calls init before each test function and each data row, so no row sees the
        // folders or modes of another.
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
    }

    void secondProgramIsRefusedWithTheHoldersId()
    {
        const QString dir = folder(QStringLiteral("site"));
        Holder first = startHolder(dir);
        // The helper prints its own getpid, and QProcess starts it directly with no shell between,
        // so the two ids must agree.
        QCOMPARE(first.line, "LOCKED " + QByteArray::number(first.pid()));

        // Another program, and this one, are refused and name the holder.
        Holder second = startHolder(dir);
        QCOMPARE(second.line, "HELD " + QByteArray::number(first.pid()));
        QVERIFY(second.process->waitForFinished(5000));
        QCOMPARE(second.process->exitCode(), 1);

        // Here the refusal is read from the structure rather than from the helper's text, so kind
        // and id are checked apart.
        InstanceLockRefusal refusal;
        QVERIFY(!InstanceLock::acquire(dir, &refusal));
        QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Held);
        QCOMPARE(refusal.pid, first.pid());
        QCOMPARE(alreadyRunningText(dir, refusal.pid),
                 QStringLiteral("The gateway already runs from %1 (process %2)")
                     .arg(dir)
                     .arg(first.pid()));

        // Released when the holder ends, and nothing left behind in the folder.
        first.process->write("\n");
        // The newline completes the helper's fgets, and returning from main destroys its lock. An
        // exit code of 0 tells this from the 1 of a refusal.
        QVERIFY(first.process->waitForFinished(5000));
        QCOMPARE(first.process->exitCode(), 0);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        // Stays in scope to the end of the test, so the helper started below must name this
        // process, no longer the first holder.
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QCOMPARE(startHolder(dir).line, "HELD " + QByteArray::number(qint64(::getpid())));
    }

    // The lock is the folder's, not a runtime folder's: a unit, a root shell and the desktop
    // user meet on it whatever their environment says.
    void everyEnvironmentMeetsOnOneLock_data()
    {
        // In each row the first environment takes the lock and the second must be refused; the
        // unit is paired with the others in both orders.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("unit, then shell") << "unit"
                                          << "shell";
        QTest::newRow("shell, then unit") << "shell"
                                          << "unit";
        QTest::newRow("desktop, then unit") << "desktop"
                                            << "unit";
        QTest::newRow("unit, then desktop") << "unit"
                                            << "desktop";
    }

    void everyEnvironmentMeetsOnOneLock()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QString dir = folder(QStringLiteral("site"));
        // A named variable, so that the first holder is still alive while the second one tries.
        Holder holder = startHolder(dir, environment(first));
        QCOMPARE(holder.line, "LOCKED " + QByteArray::number(holder.pid()));
        QCOMPARE(startHolder(dir, environment(second)).line,
                 "HELD " + QByteArray::number(holder.pid()));
    }

    // Programs that start at the same moment: one wins, every other names it.
    void simultaneousStartsNameTheWinner()
    {
        const QString dir = folder(QStringLiteral("site"));
        for (int round = 0; round < 5; ++round) {
            // Eight helpers per round. They are destroyed at the end of the round, which frees the
            // folder for the next.
            std::vector<Holder> holders(8);
            // Launching all before reading any makes the starts overlap. Even indexes (0, 2, 4, 6)
            // run as "shell" and odd ones as "unit", so the race also crosses environments.
            for (Holder &h : holders)
                launchHolder(h, dir,
                             environment((&h - holders.data()) % 2 ? QStringLiteral("unit")
                                                                   : QStringLiteral("shell")));
            for (Holder &h : holders)
                readHolderLine(h);
            qint64 winner = 0;
            for (const Holder &h : holders) {
                if (h.line.startsWith("LOCKED ")) {
                    // Still 0 at the first LOCKED line; a second winner would find the first one's
                    // id here and fail.
                    QCOMPARE(winner, 0);
                    winner = h.pid();
                }
            }
            QVERIFY(winner != 0);
            for (const Holder &h : holders) {
                // A refused helper may have ended, and its pid() is then 0; that still differs
                // from the winner's, so its line is checked too.
                if (h.pid() != winner)
                    QCOMPARE(h.line, "HELD " + QByteArray::number(winner));
            }
        }
    }

    void killedHolderIsTakenOver()
    {
        const QString dir = folder(QStringLiteral("site"));
        Holder holder = startHolder(dir);
        // SIGKILL gives the holder no chance to clean up, so the lock has to vanish with the
        // process itself.
        QVERIFY(holder.line.startsWith("LOCKED "));
        ::kill(pid_t(holder.pid()), SIGKILL);
        // Waits for the process to be gone; an attempt before that could still meet its lock.
        QVERIFY(holder.process->waitForFinished(5000));

        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        Holder late = startHolder(dir);
        // The id must be that of the new holder. One left over from the killed process would show
        // here.
        QCOMPARE(late.line, "HELD " + QByteArray::number(qint64(::getpid())));
    }

    // A lock that only told processes apart would let the second attempt through, so this case is
    // tested on its own.
    void sameProcessTwiceIsRefused()
    {
        const QString dir = folder(QStringLiteral("site"));
        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QVERIFY(!InstanceLock::acquire(dir, &refusal));
        QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Held);
        QCOMPARE(refusal.pid, qint64(::getpid()));
        // The refused attempt did not loosen the first lock.
        QCOMPARE(startHolder(dir).line, "HELD " + QByteArray::number(qint64(::getpid())));
        // Gives up the first lock, after which the same call that was refused above must succeed.
        lock.reset();
        QVERIFY(InstanceLock::acquire(dir, &refusal));
    }

    void foldersAreKeyedByTheirPath_data()
    {
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("refused");
        // "site" is held; other is the path tried, relative to the test's folder.
        QTest::newRow("same path") << "site" << true;
        QTest::newRow("trailing separator") << "site/" << true;
        QTest::newRow("through dot-dot") << "other/../site" << true;
        QTest::newRow("through a symbolic link") << "link" << true;
        // The "@" is a mark for the test function, not part of the path: "@site" becomes "site",
        // tried from inside the temporary folder.
        QTest::newRow("relative to the working folder") << "@site" << true;
        QTest::newRow("another folder") << "other" << false;
        QTest::newRow("a longer name") << "site2" << false;
        QTest::newRow("a folder inside") << "site/inner" << false;
    }

    void foldersAreKeyedByTheirPath()
    {
        QFETCH(QString, other);
        QFETCH(bool, refused);
        // All the folders are made for every row, as "other/../site" can be opened as written only
        // while "other" exists.
        const QString site = folder(QStringLiteral("site"));
        folder(QStringLiteral("other"));
        folder(QStringLiteral("site2"));
        folder(QStringLiteral("site/inner"));
        QVERIFY(QFile::link(site, m_tmp->filePath(QStringLiteral("link"))));
        Holder holder = startHolder(site);
        QVERIFY(holder.line.startsWith("LOCKED "));

        const QString previous = QDir::currentPath();
        QString path = m_tmp->filePath(other);
        if (other.startsWith(QLatin1Char('@'))) {
            QDir::setCurrent(m_tmp->path());
            path = other.mid(1);
        }
        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(path, &refusal);
        // Restored before the comparisons, because a failing QCOMPARE returns at once and would
        // leave later tests in the wrong working folder.
        QDir::setCurrent(previous);
        QCOMPARE(!lock, refused);
        if (refused) {
            QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Held);
            QCOMPARE(refusal.pid, holder.pid());
        }
    }

    // The unit's settings folder is read-only to it; a folder it may not even list still
    // locks, as long as it may open it.
    void readOnlySettingsFolderCanBeLocked_data()
    {
        // The modes are octal: 0555 lets everyone list and enter but not write, 0111 lets them
        // enter only. The first must lock, the second must be refused as Failed.
        QTest::addColumn<int>("mode");
        QTest::newRow("read and search") << 0555;
        QTest::newRow("search only") << 0111;
    }

    void readOnlySettingsFolderCanBeLocked()
    {
        QFETCH(int, mode);
        // Permission bits do not stop root, so the refusal expected for 0111 could not occur.
        if (::geteuid() == 0 && mode == 0111)
            QSKIP("root opens any folder");
        const QString dir = folder(QStringLiteral("etc/site"));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)) == 0);
        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        if (mode == 0111) {
            // Not readable: refused for that reason, not as held.
            QVERIFY(!lock);
            QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Failed);
            QVERIFY2(refusal.reason.startsWith(QStringLiteral("cannot open ") + dir),
                     qPrintable(refusal.reason));
        } else {
            QVERIFY2(lock, qPrintable(refusal.reason));
            QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
            QCOMPARE(startHolder(dir).line, "HELD " + QByteArray::number(qint64(::getpid())));
        }
        // Gives the owner full access again, so that removing the temporary folder does not depend
        // on the row's mode.
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    }

    // The configuration folder is made by the first save, while the program runs; the lock
    // makes it first. A file in the folder's place cannot be locked.
    void folderNotMadeYetIsMade()
    {
        // Neither "config" nor the folder inside it exists yet, so acquire has to make both
        // levels.
        const QString dir = m_tmp->filePath(QStringLiteral("config/NimbrelGate"));
        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QVERIFY(QFileInfo(dir).isDir());
        QCOMPARE(startHolder(dir).line, "HELD " + QByteArray::number(qint64(::getpid())));

        const QString file = m_tmp->filePath(QStringLiteral("file"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // The kind must be Failed, since nobody holds a lock here; Held would send the user
        // looking for a program that is not running.
        QVERIFY(!InstanceLock::acquire(file, &refusal));
        QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Failed);
    }

    void alreadyRunningTextWithoutId()
    {
        // An id of 0 stands for an unknown holder, and the bracketed part is then left out.
        QCOMPARE(alreadyRunningText(QStringLiteral("/etc/nimbrelgate/site1"), 0),
                 QStringLiteral("The gateway already runs from /etc/nimbrelgate/site1"));
        // A path may itself hold a place marker. Filling in path and id by two chained arg calls
        // would replace the "%2" of the path as well and give "/srv/10042 (process 42)".
        QCOMPARE(alreadyRunningText(QStringLiteral("/srv/100%2"), 42),
                 QStringLiteral("The gateway already runs from /srv/100%2 (process 42)"));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "TestInstanceLock.moc"
