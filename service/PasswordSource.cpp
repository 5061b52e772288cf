#include "service/PasswordSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel
{

namespace
{

// A password is one short line; a longer first line is cut here rather than read whole.
constexpr qsizetype kMaxLine = 64 * 1024;

QString errnoText(int error)
{
    return error == ELOOP ? QStringLiteral("too many levels of symbolic links")
                          : QString::fromLocal8Bit(std::strerror(error));
}

// The first line, its line end (CR LF or LF) dropped. checkMode: refuse a file that the
// group or others may read or write, as ssh refuses such key files. what names the file in
// a refusal.
bool readFirstLine(const QString &path, const QString &what, bool checkMode, QString *line,
                   QString *refusal)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *refusal = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, errnoText(errno));
        return false;
    }
    // The checks go to the file that was opened, not to whatever the path names afterwards.
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        *refusal = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, errnoText(errno));
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        const QString kind = S_ISDIR(st.st_mode)    ? QStringLiteral("a folder")
                             : S_ISFIFO(st.st_mode) ? QStringLiteral("a FIFO")
                             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)
                                 ? QStringLiteral("a device")
                                 : QStringLiteral("not a regular file");
        *refusal = kind.startsWith(QLatin1String("not"))
                       ? QStringLiteral("%1 %2 is %3").arg(what, path, kind)
                       : QStringLiteral("%1 %2 is %3, not a regular file").arg(what, path, kind);
        ::close(fd);
        return false;
    }
    if (checkMode && (st.st_mode & 0066) != 0) {
        const QString mode = QStringLiteral("%1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        *refusal = QStringLiteral("%1 %2 may be read or written by others (mode %3); "
                                  "allow only its owner (chmod 600)")
                       .arg(what, path, mode);
        ::close(fd);
        return false;
    }
    QByteArray data;
    char buf[4096];
    while (data.size() < kMaxLine && !data.contains('\n')) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *refusal = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, errnoText(errno));
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    ::close(fd);
    const qsizetype end = data.indexOf('\n');
    if (end >= 0)
        data.truncate(end > 0 && data.at(end - 1) == '\r' ? end - 1 : end);
    *line = QString::fromUtf8(data);
    return true;
}

} // namespace

PasswordSource PasswordSource::read(const QString &passwordFile,
                                    const QString &credentialsDirectory)
{
    PasswordSource result;
    if (!passwordFile.isEmpty()) {
        if (readFirstLine(passwordFile, QStringLiteral("password file"), true, &result.password,
                          &result.refusal))
            result.kind = Kind::File;
        if (result.kind == Kind::File && result.password.isEmpty())
            result.warning = QStringLiteral("The password file %1 holds no password; posting "
                                            "with an empty one")
                                 .arg(passwordFile);
        return result;
    }
    if (!credentialsDirectory.isEmpty()) {
        const QString path = QDir(credentialsDirectory).filePath(QStringLiteral("feedpassword"));
        // systemd gives the credential to the service's user alone; its mode (0400, or 0440
        // with a group) is systemd's choice and not checked. No such credential: none given.
        if (!QFileInfo::exists(path))
            return result;
        if (readFirstLine(path, QStringLiteral("credential"), false, &result.password,
                          &result.refusal))
            result.kind = Kind::Credentials;
        // It wins over the store and nimbrel.ini all the same: an empty placeholder must not
        // pass for a password unsaid.
        if (result.kind == Kind::Credentials && result.password.isEmpty())
            result.warning = QStringLiteral("The credential %1 holds no password; posting "
                                            "with an empty one")
                                 .arg(path);
    }
    return result;
}

PasswordSource PasswordSource::read(const QString &passwordFile)
{
    return read(passwordFile, qEnvironmentVariable("CREDENTIALS_DIRECTORY"));
}

} // namespace nimbrel
