#pragma once

#include <QByteArray>
#include <QString>

namespace nimbrel::fs
{

// The directory of the running executable, without a separator at its end.
QString executableDir();

// The bound of a settings file: many times what the format holds.
inline constexpr qsizetype kMaxSettingsFileSize = 64 * 1024;

// Whole-file read of a regular file of at most maxSize bytes. False with a reason when the
// file is missing or unreadable, is not a regular file (a folder, a FIFO, a device) or is
// larger. The open never waits.
bool readFile(const QString &path, QByteArray *data, QString *reason,
              qsizetype maxSize = kMaxSettingsFileSize);
// Writes to a temporary file beside path and renames it over path, so a failure part-way
// leaves the old file as it was.
bool writeFileAtomic(const QString &path, const QByteArray &data, QString *reason);
// Opens for appending (creating the file when absent), writes, closes. Only a regular file,
// and the open never waits (a FIFO); a write that fails part-way is taken back whole. With
// ownLine, data that is a line starts one: a last line without its end gets CR LF first.
bool appendFile(const QString &path, const QByteArray &data, QString *reason, bool ownLine = false);

// The single-byte code page of the serial line, the files and the wire: Latin-1, so a
// byte's value is its character's code. Characters above 255 become '?'.
QByteArray toCodePage(const QString &text);
QString fromCodePage(const QByteArray &bytes);

} // namespace nimbrel::fs

namespace nimbrel
{

// The file steps the gateway takes, as one part that a test can replace.
class FileStore
{
public:
    virtual ~FileStore() = default;
    virtual bool exists(const QString &path) const = 0;
    virtual bool read(const QString &path, QByteArray *data, QString *reason) = 0;
    virtual bool writeAtomic(const QString &path, const QByteArray &data, QString *reason) = 0;
    // data is a line: it goes on a line of its own.
    virtual bool append(const QString &path, const QByteArray &data, QString *reason) = 0;
};

// The machine's file system, through the functions above. writeAtomic first creates the
// folders missing on the way to the file.
class LocalFileStore : public FileStore
{
public:
    bool exists(const QString &path) const override;
    bool read(const QString &path, QByteArray *data, QString *reason) override;
    bool writeAtomic(const QString &path, const QByteArray &data, QString *reason) override;
    bool append(const QString &path, const QByteArray &data, QString *reason) override;
};

} // namespace nimbrel
