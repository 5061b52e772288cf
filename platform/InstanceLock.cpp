#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#else
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLockFile>
#endif

namespace nimbrel
{

namespace
{

bool makeFolder(const QString &dir, QString *reason)
{
    if (QDir(dir).exists() || QDir().mkpath(dir))
        return true;
    *reason = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(dir));
    return false;
}

#ifdef Q_OS_UNIX

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The holder of the flock on the file that fd has open, from the kernel's table of locks:
// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5390638 0 EOF" (device numbers in hex). Waiters'
// lines ("1: -> FLOCK ...") hold nothing. 0 when none is listed.
qint64 flockHolder(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return 0;
    FILE *table = std::fopen("/proc/locks", "re");
    if (!table)
        return 0;
    qint64 holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, table)) {
        char type[16] = {};
        char access[16] = {};
        long long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %15s %lld %x:%x:%llu", type, access, &pid, &major,
                        &minor, &inode) == 6 &&
            std::strcmp(type, "FLOCK") == 0 && major == ::major(st.st_dev) &&
            minor == ::minor(st.st_dev) && inode == st.st_ino && pid > 0)
            holder = pid;
    }
    std::fclose(table);
    return holder;
}

#endif

} // namespace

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
    if (!makeFolder(settingsDir, &reason))
        return fail(InstanceLockRefusal::Kind::Failed, 0, reason);
    const QByteArray name = QFile::encodeName(settingsDir);
    // Read access is all a flock needs, so the unit's user, root and the desktop user
    // meet on the same lock whatever else they may do with the folder.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(InstanceLockRefusal::Kind::Failed, 0,
                    QStringLiteral("cannot open %1: %2").arg(settingsDir, errnoText(errno)));
    // A holder that ends between a refused flock and the look at the table leaves the lock
    // free: try again rather than name nobody.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::unique_ptr<InstanceLock> lock(new InstanceLock);
            lock->m_settingsDir = settingsDir;
            lock->m_fd = fd;
            return lock;
        }
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return fail(InstanceLockRefusal::Kind::Failed, 0,
                        QStringLiteral("cannot lock %1: %2").arg(settingsDir, errnoText(error)));
        }
        if (const qint64 pid = flockHolder(fd)) {
            ::close(fd);
            return fail(InstanceLockRefusal::Kind::Held, pid, QString());
        }
    }
    ::close(fd);
    return fail(InstanceLockRefusal::Kind::Held, 0, QString());
}

InstanceLock::~InstanceLock()
{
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
    if (!makeFolder(settingsDir, &reason))
        return fail(InstanceLockRefusal::Kind::Failed, 0, reason);
    // No lock on a folder here: a lock file in the user's temporary folder, named after the
    // folder as the file system names it.
    const QByteArray hash = QCryptographicHash::hash(
        QFileInfo(settingsDir).canonicalFilePath().toUtf8(), QCryptographicHash::Sha256);
    const QString path = QDir(QDir::tempPath())
                             .filePath(QStringLiteral("nimbrelgate-%1.lock")
                                           .arg(QString::fromLatin1(hash.toHex().left(32))));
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
