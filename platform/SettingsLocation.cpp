#include "platform/SettingsLocation.h"

#include "BuildConfig.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#endif

namespace nimbrel
{

namespace
{

bool writableFolder(const QString &dir)
{
    const QFileInfo info(dir);
    if (!info.isDir())
        return false;
#ifdef Q_OS_UNIX
    // Asks the kernel, which also knows read-only mounts and access lists.
    return ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
#else
    return info.isWritable();
#endif
}

// The folder as the file system names it, so that /bin through a link to /usr/bin counts.
QString canonicalFolder(const QString &dir)
{
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(dir).absolutePath()) : canonical;
}

} // namespace

QString defaultSettingsDirectory()
{
    return defaultSettingsDirectory(fs::executableDir());
}

QString defaultSettingsDirectory(const QString &executableDir)
{
    if (!isInstalledProgramDirectory(executableDir) && writableFolder(executableDir))
        return executableDir;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("NimbrelGate"));
}

bool isInstalledProgramDirectory(const QString &executableDir)
{
    const QString dir = canonicalFolder(executableDir);
    for (const QString &installed :
         {QString::fromUtf8(kInstallBinDir), QStringLiteral("/usr/bin")}) {
        if (dir == canonicalFolder(installed))
            return true;
    }
    return false;
}

QString settingsFolderProblem(const QString &dir)
{
    const QString shown = QDir::toNativeSeparators(dir);
    const QFileInfo info(dir);
    if (!info.exists())
        return QStringLiteral("settings folder %1 does not exist").arg(shown);
    if (!info.isDir())
        return QStringLiteral("settings folder %1 is not a folder").arg(shown);
#ifdef Q_OS_UNIX
    // Listing is what the load and the lock need; root passes modes, so ask the kernel.
    if (DIR *opened = ::opendir(QFile::encodeName(dir).constData())) {
        ::closedir(opened);
        return {};
    }
    return QStringLiteral("settings folder %1 cannot be read: %2")
        .arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
#else
    return info.isReadable() ? QString()
                             : QStringLiteral("settings folder %1 cannot be read").arg(shown);
#endif
}

} // namespace nimbrel
