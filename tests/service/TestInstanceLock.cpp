#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using nimbrel::alreadyRunningText;
using nimbrel::InstanceLock;
using nimbrel::InstanceLockRefusal;

namespace
{

// A lock holder in a process of its own, started on a folder; its first line says whether it
// took the lock.
struct Holder {
    std::unique_ptr<QProcess> process;
    QByteArray line;

    Holder() = default;
    Holder(Holder &&) = default;
    // The end of its input ends a holder that still runs.
    ~Holder()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->closeWriteChannel();
            process->waitForFinished(5000);
        }
    }
    qint64 pid() const { return process->processId(); }
};

Holder startHolder(const QString &settingsDir)
{
    Holder h;
    h.process = std::make_unique<QProcess>();
    h.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    h.process->start(QStringLiteral(NIMBREL_LOCK_HOLDER), {settingsDir});
    if (!h.process->waitForStarted(5000))
        return h;
    QDeadlineTimer deadline(10000);
    while (!h.process->canReadLine() && !deadline.hasExpired() &&
           h.process->state() == QProcess::Running)
        h.process->waitForReadyRead(100);
    h.line = h.process->readLine().trimmed();
    return h;
}

QByteArray firstLine(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat st {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvGuard
{
public:
    explicit EnvGuard(const char *name) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    void set(const QString &value) const
    {
        if (value.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, QFile::encodeName(value));
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TestInstanceLock : public QObject
{
    Q_OBJECT

    // The runtime folder for every lock of this test, as systemd's RuntimeDirectory= gives it;
    // the holders inherit it.
    QTemporaryDir m_runtime;
    std::unique_ptr<QTemporaryDir> m_tmp;

    QString folder(const QString &name) const
    {
        const QString path = m_tmp->filePath(name);
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("RUNTIME_DIRECTORY", QFile::encodeName(m_runtime.path()));
    }

    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
    }

    void secondProgramIsRefusedWithTheHoldersId()
    {
        const QString dir = folder(QStringLiteral("site"));
        Holder first = startHolder(dir);
        QCOMPARE(first.line, "LOCKED " + QByteArray::number(first.pid()));

        // Another program, and this one, are refused and name the holder.
        Holder second = startHolder(dir);
        QCOMPARE(second.line, "HELD " + QByteArray::number(first.pid()));
        QVERIFY(second.process->waitForFinished(5000));
        QCOMPARE(second.process->exitCode(), 1);

        InstanceLockRefusal refusal;
        QVERIFY(!InstanceLock::acquire(dir, &refusal));
        QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Held);
        QCOMPARE(refusal.pid, first.pid());
        QCOMPARE(alreadyRunningText(dir, refusal.pid),
                 QStringLiteral("The gateway already runs from %1 (process %2)")
                     .arg(dir)
                     .arg(first.pid()));

        // Released when the holder ends: its file goes, and the folder is free again.
        first.process->write("\n");
        QVERIFY(first.process->waitForFinished(5000));
        QCOMPARE(first.process->exitCode(), 0);
        QCOMPARE(QDir(m_runtime.path()).entryList(QDir::Files), QStringList());
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QCOMPARE(firstLine(lock->filePath()), QByteArray::number(qint64(::getpid())));
    }

    void killedHolderIsTakenOver()
    {
        const QString dir = folder(QStringLiteral("site"));
        Holder holder = startHolder(dir);
        QVERIFY(holder.line.startsWith("LOCKED "));
        const QString lockFile = QDir(m_runtime.path()).filePath(InstanceLock::lockFileName(dir));
        QCOMPARE(firstLine(lockFile), QByteArray::number(holder.pid()));

        ::kill(pid_t(holder.pid()), SIGKILL);
        QVERIFY(holder.process->waitForFinished(5000));
        // The dead holder's file is still there, naming it; it counts for nothing.
        QVERIFY(QFile::exists(lockFile));

        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QCOMPARE(lock->filePath(), lockFile);
        QCOMPARE(firstLine(lockFile), QByteArray::number(qint64(::getpid())));
        Holder late = startHolder(dir);
        QCOMPARE(late.line, "HELD " + QByteArray::number(qint64(::getpid())));
    }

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
        QTest::newRow("relative to the working folder") << "@site" << true;
        QTest::newRow("another folder") << "other" << false;
        QTest::newRow("a longer name") << "site2" << false;
        QTest::newRow("a folder inside") << "site/inner" << false;
    }

    void foldersAreKeyedByTheirPath()
    {
        QFETCH(QString, other);
        QFETCH(bool, refused);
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
        QDir::setCurrent(previous);
        QCOMPARE(!lock, refused);
        if (refused) {
            QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Held);
            QCOMPARE(refusal.pid, holder.pid());
        }
    }

    void folderNotMadeYetKeepsItsKey()
    {
        // The configuration folder is made by the first save, while the program runs.
        const QString real = folder(QStringLiteral("real"));
        QVERIFY(QFile::link(real, m_tmp->filePath(QStringLiteral("link"))));
        const QString viaLink = m_tmp->filePath(QStringLiteral("link/NimbrelGate"));
        const QString before = InstanceLock::lockFileName(viaLink);
        QVERIFY(QDir().mkpath(viaLink));
        QCOMPARE(InstanceLock::lockFileName(viaLink), before);
        QCOMPARE(InstanceLock::lockFileName(real + QStringLiteral("/NimbrelGate")), before);
    }

    void readOnlySettingsFolderCanBeLocked()
    {
        const QString dir = folder(QStringLiteral("etc/site"));
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                               QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther));
        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(dir, &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        QCOMPARE(QFileInfo(lock->filePath()).absolutePath(), m_runtime.path());
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(startHolder(dir).line, "HELD " + QByteArray::number(qint64(::getpid())));
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void lockFolder_data()
    {
        QTest::addColumn<bool>("runtimeDirectory");
        QTest::addColumn<bool>("xdgRuntimeDir");
        QTest::addColumn<QString>("expected"); // relative to the test's folder
        QTest::newRow("the unit's RuntimeDirectory=") << true << true << "unit";
        QTest::newRow("the user's runtime folder") << false << true << "xdg/nimbrelgate";
        QTest::newRow("the temporary folder")
            << false << false << QStringLiteral("tmp/nimbrelgate-%1").arg(::geteuid());
    }

    void lockFolder()
    {
        QFETCH(bool, runtimeDirectory);
        QFETCH(bool, xdgRuntimeDir);
        QFETCH(QString, expected);
        const EnvGuard runtime("RUNTIME_DIRECTORY");
        const EnvGuard xdg("XDG_RUNTIME_DIR");
        const EnvGuard tmp("TMPDIR");
        runtime.set(runtimeDirectory ? folder(QStringLiteral("unit")) : QString());
        xdg.set(xdgRuntimeDir ? folder(QStringLiteral("xdg")) : QString());
        tmp.set(folder(QStringLiteral("tmp")));

        InstanceLockRefusal refusal;
        auto lock = InstanceLock::acquire(folder(QStringLiteral("site")), &refusal);
        QVERIFY2(lock, qPrintable(refusal.reason));
        const QString dir = m_tmp->filePath(expected);
        QCOMPARE(QFileInfo(lock->filePath()).absolutePath(), dir);
        if (!runtimeDirectory)
            QCOMPARE(modeOf(dir), mode_t(0700)); // made private
        QCOMPARE(modeOf(lock->filePath()), mode_t(0600));
    }

    void unsafeLockFolderIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("open to everyone") << "mode 0777";
        QTest::newRow("a symbolic link") << "link";
        QTest::newRow("a plain file") << "file";
    }

    // Another account that could place files in the lock folder could keep the gateway from
    // starting, or name a process of its own.
    void unsafeLockFolderIsRefused()
    {
        QFETCH(QString, kind);
        const EnvGuard runtime("RUNTIME_DIRECTORY");
        const EnvGuard xdg("XDG_RUNTIME_DIR");
        runtime.set(QString());
        xdg.set(folder(QStringLiteral("xdg")));
        const QString dir = m_tmp->filePath(QStringLiteral("xdg/nimbrelgate"));
        if (kind == QLatin1String("mode 0777")) {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(folder(QStringLiteral("elsewhere")), dir));
        } else {
            QFile file(dir);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        InstanceLockRefusal refusal;
        QVERIFY(!InstanceLock::acquire(folder(QStringLiteral("site")), &refusal));
        QCOMPARE(refusal.kind, InstanceLockRefusal::Kind::Failed);
        QVERIFY2(refusal.reason.startsWith(dir + QStringLiteral(" is not a private folder")),
                 qPrintable(refusal.reason));
        QCOMPARE(QDir(folder(QStringLiteral("elsewhere"))).entryList(QDir::Files), QStringList());
    }

    void alreadyRunningTextWithoutId()
    {
        QCOMPARE(alreadyRunningText(QStringLiteral("/etc/nimbrelgate/site1"), 0),
                 QStringLiteral("The gateway already runs from /etc/nimbrelgate/site1"));
        QCOMPARE(alreadyRunningText(QStringLiteral("/srv/100%2"), 42),
                 QStringLiteral("The gateway already runs from /srv/100%2 (process 42)"));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "TestInstanceLock.moc"
