/*
 * Takes a snapshot of the process's CPU time, memory, descriptors and start time from /proc. A
 * file that cannot be read leaves only the figures drawn from it empty. The start time needs two
 * files, because the kernel counts it in ticks from boot.
 */
#include "platform/ProcessFigures.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>

#include <dirent.h>
#include <unistd.h>

namespace nimbrel
{

namespace
{

QByteArray readProc(const char *path)
{
    // /proc files have no size, so QFile::readAll reads them to their end.
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::optional<qint64> bootTimeSeconds()
{
    for (const QByteArray &line : readProc("/proc/stat").split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 seconds = line.mid(6).trimmed().toLongLong(&ok);
            if (ok)
                return seconds;
        }
    }
    return std::nullopt;
}

} // namespace

ProcessFigures ProcessFigures::read()
{
    ProcessFigures figures;
    const double ticks = double(::sysconf(_SC_CLK_TCK));

    const QByteArray stat = readProc("/proc/self/stat");
    // The command may itself hold spaces and brackets, so fields are counted from the last
    // bracket.
    const qsizetype close = stat.lastIndexOf(')');
    // After the command's ")": state is field 3; utime 14, stime 15, starttime 22.
    const QByteArrayList fields = close < 0 ? QByteArrayList() : stat.mid(close + 2).split(' ');
    // Field N sits at index N - 3: utime at 11, starttime at 19, hence at least 20 entries.
    if (fields.size() > 19 && ticks > 0) {
        figures.cpuSeconds =
            double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / ticks;
        if (const auto boot = bootTimeSeconds())
            figures.startTimeSeconds = double(*boot) + double(fields.at(19).toLongLong()) / ticks;
    }

    const QByteArrayList statm = readProc("/proc/self/statm").split(' ');
    bool ok = false;
    // Entry 1 is the resident page count; an unreadable file gives an empty value here, which
    // fails the parse.
    const qint64 pages = statm.value(1).toLongLong(&ok);
    if (ok)
        figures.residentBytes = pages * qint64(::sysconf(_SC_PAGESIZE));

    if (DIR *dir = ::opendir("/proc/self/fd")) {
        // With descriptors 0, 1 and 2 open, the listing adds its own: count reaches 4 and the
        // figure is 3.
        int count = 0;
        while (const dirent *entry = ::readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
        // Less the one the listing itself held open.
        figures.openDescriptors = count - 1;
    }
    return figures;
}

} // namespace nimbrel
