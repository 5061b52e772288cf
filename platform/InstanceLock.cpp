#include "platform/InstanceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

namespace nimbrel
{

namespace
{

#ifdef Q_OS_UNIX

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A folder of the locks that only this user may write: another account that could replace
// a lock file there could keep the gateway from starting.
bool makePrivateDirectory(const QString &dir, QString *reason)
{
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *reason = QStringLiteral("cannot create %1: %2").arg(dir, errnoText(errno));
        return false;
    }
    struct stat st {
    };
    if (::lstat(path.constData(), &st) != 0) {
        *reason = QStringLiteral("cannot open %1: %2").arg(dir, errnoText(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        const QString mode = QStringLiteral("%1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        *reason = QStringLiteral("%1 is not a private folder of this user (owner %2, mode %3)")
                      .arg(dir, QString::number(st.st_uid), mode);
        return false;
    }
    return true;
}

QString perUserTempName()
{
    return QStringLiteral("nimbrelgate-%1").arg(::geteuid());
}

bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The holder writes its process id just after it takes the lock; a reader in between sees
// an empty file, or the id of a holder that has ended, and names nobody.
qint64 holderPid(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    const QByteArray text(buf, n);
    const qsizetype end = text.indexOf('\n');
    if (end < 0)
        return 0;
    bool ok = false;
    const qint64 pid = text.left(end).toLongLong(&ok);
    return ok && processAlive(pid) ? pid : 0;
}

#else

bool makePrivateDirectory(const QString &dir, QString *reason)
{
    if (QDir().mkpath(dir))
        return true;
    *reason = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(dir));
    return false;
}

QString perUserTempName()
{
    // The temporary folder is the user's own on these systems.
    return QStringLiteral("nimbrelgate");
}

#endif

// The folder as the file system names it. A folder that does not exist yet (the user's
// configuration folder before its first save) is named through its nearest existing parent.
QString canonicalFolder(const QString &settingsDir)
{
    QString existing = QDir::cleanPath(QDir(settingsDir).absolutePath());
    QStringList rest;
    while (!QFileInfo(existing).exists()) {
        const QFileInfo info(existing);
        const QString parent = info.path();
        if (parent == existing)
            break;
        rest.prepend(info.fileName());
        existing = parent;
    }
    QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = existing;
    for (const QString &part : rest)
        canonical = QDir(canonical).filePath(part);
    return canonical;
}

} // namespace

QString InstanceLock::lockDirectory(QString *reason)
{
    QString why;
    // systemd's RuntimeDirectory=: made for the unit and writable by it. It may list several
    // folders; the first is the unit's own.
    const QString runtime =
        qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!runtime.isEmpty()) {
        if (QFileInfo(runtime).isDir())
            return QDir::cleanPath(runtime);
        why = QStringLiteral("the runtime folder %1 does not exist").arg(runtime);
    } else {
        const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QString dir = xdg.isEmpty() ? QDir(QDir::tempPath()).filePath(perUserTempName())
                                          : QDir(xdg).filePath(QStringLiteral("nimbrelgate"));
        if (makePrivateDirectory(dir, &why))
            return dir;
    }
    if (reason)
        *reason = why;
    return {};
}

QString InstanceLock::lockFileName(const QString &settingsDir)
{
    const QByteArray hash =
        QCryptographicHash::hash(canonicalFolder(settingsDir).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("settings-%1.lock").arg(QString::fromLatin1(hash.toHex().left(32)));
}

#ifdef Q_OS_UNIX

std::unique_ptr<InstanceLock> InstanceLock::acquire(const QString &settingsDir,
                                                    InstanceLockRefusal *refusal)
{
    auto fail = [&](InstanceLockRefusal::Kind kind, qint64 pid, const QString &reason) {
        if (refusal)
            *refusal = {kind, pid, reason};
        return nullptr;
    };
    QString reason;
    const QString dir = lockDirectory(&reason);
    if (dir.isEmpty())
        return fail(InstanceLockRefusal::Kind::Failed, 0, reason);
    const QString path = QDir(dir).filePath(lockFileName(settingsDir));
    const QByteArray name = QFile::encodeName(path);

    // A holder removes its file as it ends; one that ends between our open and our lock
    // leaves us a file that no path leads to any more, so try again on the new one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(InstanceLockRefusal::Kind::Failed, 0,
                        QStringLiteral("cannot open %1: %2").arg(path, errnoText(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const qint64 pid = error == EWOULDBLOCK ? holderPid(fd) : 0;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return fail(InstanceLockRefusal::Kind::Held, pid, QString());
            return fail(InstanceLockRefusal::Kind::Failed, 0,
                        QStringLiteral("cannot lock %1: %2").arg(path, errnoText(error)));
        }
        struct stat opened {
        };
        struct stat named {
        };
        if (::fstat(fd, &opened) != 0 || ::stat(name.constData(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // The id, then the folder for a person who looks into the runtime folder. Without
        // them the lock still holds; a refused program then names no process.
        const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n' +
                                QFile::encodeName(canonicalFolder(settingsDir)) + '\n';
        [[maybe_unused]] const bool written =
            ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.constData(), text.size(), 0) > 0;
        std::unique_ptr<InstanceLock> lock(new InstanceLock);
        lock->m_settingsDir = settingsDir;
        lock->m_filePath = path;
        lock->m_fd = fd;
        return lock;
    }
    return fail(InstanceLockRefusal::Kind::Failed, 0,
                QStringLiteral("cannot lock %1: the file keeps being replaced").arg(path));
}

InstanceLock::~InstanceLock()
{
    // Removed while still held, so a program that opens it afterwards finds a fresh file.
    ::unlink(QFile::encodeName(m_filePath).constData());
    ::close(m_fd);
}

#else

std::unique_ptr<InstanceLock> InstanceLock::acquire(const QString &settingsDir,
                                                    InstanceLockRefusal *refusal)
{
    auto fail = [&](InstanceLockRefusal::Kind kind, qint64 pid, const QString &reason) {
        if (refusal)
            *refusal = {kind, pid, reason};
        return nullptr;
    };
    QString reason;
    const QString dir = lockDirectory(&reason);
    if (dir.isEmpty())
        return fail(InstanceLockRefusal::Kind::Failed, 0, reason);
    const QString path = QDir(dir).filePath(lockFileName(settingsDir));
    auto file = std::make_unique<QLockFile>(path);
    // Taken over only when its holder has ended, never because it is old.
    file->setStaleLockTime(0);
    if (!file->tryLock(0)) {
        if (file->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host;
            QString app;
            file->getLockInfo(&pid, &host, &app);
            return fail(InstanceLockRefusal::Kind::Held, pid, QString());
        }
        return fail(InstanceLockRefusal::Kind::Failed, 0,
                    QStringLiteral("cannot lock %1").arg(QDir::toNativeSeparators(path)));
    }
    std::unique_ptr<InstanceLock> lock(new InstanceLock);
    lock->m_settingsDir = settingsDir;
    lock->m_filePath = path;
    lock->m_lockFile = std::move(file);
    return lock;
}

InstanceLock::~InstanceLock() = default;

#endif

QString alreadyRunningText(const QString &settingsDir, qint64 pid)
{
    const QString dir = QDir::toNativeSeparators(settingsDir);
    if (pid <= 0)
        return QStringLiteral("The gateway already runs from %1").arg(dir);
    return QStringLiteral("The gateway already runs from %1 (process %2)")
        .arg(dir, QString::number(pid));
}

} // namespace nimbrel
