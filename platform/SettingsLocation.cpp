#include "platform/SettingsLocation.h"

#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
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

} // namespace

QString defaultSettingsDirectory()
{
    return defaultSettingsDirectory(fs::executableDir());
}

QString defaultSettingsDirectory(const QString &executableDir)
{
    if (writableFolder(executableDir))
        return executableDir;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("NimbrelGate"));
}

} // namespace nimbrel
