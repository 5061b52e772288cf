#include "platform/FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::fs
{

QString executableDir()
{
    return QCoreApplication::applicationDirPath();
}

namespace
{

// Why what was opened is not a regular file, in the words the status texts show; empty when
// it is one.
QString notARegularFile(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("it is a folder, not a file");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("it is a FIFO, not a regular file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return QStringLiteral("it is a device, not a regular file");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    return {};
}

} // namespace

bool readFile(const QString &path, QByteArray *data, QString *reason, qsizetype maxSize)
{
    const auto refuse = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    const auto errnoReason = [&](int error) {
        // The C library's wording, as the other reasons of a file have it; a loop gets the
        // words of a sentence.
        return refuse(error == ELOOP ? QStringLiteral("too many levels of symbolic links")
                                     : QString::fromLocal8Bit(std::strerror(error)));
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errnoReason(errno);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // The checks go to what was opened, not to whatever the path names afterwards.
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return errnoReason(errno);
    if (const QString why = notARegularFile(st); !why.isEmpty())
        return refuse(why);
    const QString tooLarge = QStringLiteral("it is larger than %1 KiB").arg(maxSize / 1024);
    if (st.st_size > maxSize)
        return refuse(tooLarge);
    // The size is read to its bound and one byte past it, since the file may grow meanwhile.
    QByteArray all(maxSize + 1, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < all.size()) {
        const ssize_t n = ::read(fd, all.data() + done, size_t(all.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errnoReason(errno);
        if (n == 0)
            break;
        done += n;
    }
    if (done > maxSize)
        return refuse(tooLarge);
    all.truncate(done);
    *data = all;
    return true;
}

bool writeFileAtomic(const QString &path, const QByteArray &data, QString *reason)
{
    QSaveFile file(path);
    // Unbuffered, so a short write (disk full, file size limit) shows in write()'s count:
    // a buffered flush that writes only part reports no error and the commit would succeed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    if (file.write(data) != data.size()) {
        // A short write carries no error of its own.
        if (reason)
            *reason = file.error() != QFileDevice::NoError
                          ? file.errorString()
                          : QStringLiteral("only part of the file could be written (disk full?)");
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    return true;
}

bool appendFile(const QString &path, const QByteArray &data, QString *reason, bool ownLine)
{
    const auto refuse = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    const auto errnoReason = [&](int error) {
        return refuse(QString::fromLocal8Bit(std::strerror(error)));
    };
    const QByteArray name = QFile::encodeName(path);
    // Without O_NONBLOCK, opening a FIFO waits for a reader, and the whole program with it.
    const int flags = O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Read too, for the last byte; a file that may only be written is still written.
    int fd = ::open(name.constData(), (ownLine ? O_RDWR : O_WRONLY) | flags, 0666);
    if (fd < 0 && ownLine && errno == EACCES)
        fd = ::open(name.constData(), O_WRONLY | flags, 0666);
    struct stat st {
    };
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader.
        if (error == ENXIO && ::stat(name.constData(), &st) == 0 && S_ISFIFO(st.st_mode))
            return refuse(notARegularFile(st));
        return errnoReason(error);
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &st) != 0)
        return errnoReason(errno);
    if (const QString why = notARegularFile(st); !why.isEmpty())
        return refuse(why);
    // A heading typed without its line end, or a line cut off by a power loss, would have
    // this line glued to it.
    char last = '\n';
    const bool glued =
        ownLine && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    const QByteArray bytes = glued ? "\r\n" + data : data;
    // A write past the file size limit raises SIGXFSZ, which ends the program unless
    // caught: held here, and taken, so that the write fails with EFBIG as a full disk does.
    sigset_t sizeSignal;
    sigemptyset(&sizeSignal);
    sigaddset(&sizeSignal, SIGXFSZ);
    sigset_t oldMask;
    const bool held = ::pthread_sigmask(SIG_BLOCK, &sizeSignal, &oldMask) == 0;
    const auto release = qScopeGuard([&] {
        if (!held)
            return;
        const timespec now{};
        while (::sigtimedwait(&sizeSignal, nullptr, &now) == SIGXFSZ) {
        }
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    });
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : 0;
            // What did go in would have the next line glued to it: the file goes back to
            // where this write began.
            const off_t end = done > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
            if (end >= done)
                (void)!::ftruncate(fd, end - done);
            return error != 0 ? errnoReason(error)
                              : refuse(QStringLiteral("only part of the data could be written "
                                                      "(disk full?)"));
        }
        done += n;
    }
    return true;
}

QByteArray toCodePage(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text)
        bytes.append(c.unicode() <= 0xFF ? char(c.unicode()) : '?');
    return bytes;
}

QString fromCodePage(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

} // namespace nimbrel::fs

namespace nimbrel
{

bool LocalFileStore::exists(const QString &path) const
{
    // A path that names something, even something that cannot be reached (a loop of links,
    // a folder without access), exists: its read then says why it cannot be read.
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ||
           (errno != ENOENT && errno != ENOTDIR);
}

bool LocalFileStore::read(const QString &path, QByteArray *data, QString *reason)
{
    return fs::readFile(path, data, reason);
}

bool LocalFileStore::writeAtomic(const QString &path, const QByteArray &data, QString *reason)
{
    // So that the first save into a folder not made yet (the user's configuration folder)
    // succeeds. A folder that cannot be made shows as the write's own failure.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return fs::writeFileAtomic(path, data, reason);
}

bool LocalFileStore::append(const QString &path, const QByteArray &data, QString *reason)
{
    return fs::appendFile(path, data, reason, true);
}

} // namespace nimbrel
