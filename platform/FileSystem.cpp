#include "platform/FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nimbrel::fs
{

QString executableDir()
{
    return QCoreApplication::applicationDirPath();
}

bool readFile(const QString &path, QByteArray *data, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    const QByteArray all = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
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

bool appendFile(const QString &path, const QByteArray &data, QString *reason)
{
    QFile file(path);
    // Unbuffered for the same reason as above: a short write must show in write()'s count.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    if (file.write(data) != data.size()) {
        if (reason)
            *reason = file.error() != QFileDevice::NoError
                          ? file.errorString()
                          : QStringLiteral("only part of the data could be written (disk full?)");
        return false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        if (reason)
            *reason = file.errorString();
        return false;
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
    return QFileInfo::exists(path);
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
    return fs::appendFile(path, data, reason);
}

} // namespace nimbrel
