#pragma once

#include <QByteArray>
#include <QString>

namespace nimbrel::fs
{

// The directory of the running executable, without a separator at its end.
QString executableDir();

// Whole-file read. False with a reason when the file is missing or unreadable.
bool readFile(const QString &path, QByteArray *data, QString *reason);
// Writes to a temporary file beside path and renames it over path, so a failure part-way
// leaves the old file as it was.
bool writeFileAtomic(const QString &path, const QByteArray &data, QString *reason);
// Opens for appending (creating the file when absent), writes, closes.
bool appendFile(const QString &path, const QByteArray &data, QString *reason);

// The single-byte code page of the serial line, the files and the wire: Latin-1, so a
// byte's value is its character's code. Characters above 255 become '?'.
QByteArray toCodePage(const QString &text);
QString fromCodePage(const QByteArray &bytes);

} // namespace nimbrel::fs
