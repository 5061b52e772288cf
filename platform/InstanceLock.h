#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

#ifndef Q_OS_UNIX
QT_FORWARD_DECLARE_CLASS(QLockFile)
#endif

namespace nimbrel
{

// Why a program could not take the lock of its settings folder.
struct InstanceLockRefusal {
    enum class Kind {
        Held,   // another program runs from the folder: pid names it (0 when unknown)
        Failed, // no lock could be made: reason says why
    };
    Kind kind = Kind::Failed;
    qint64 pid = 0;
    QString reason;
};

// One program per settings folder. The lock lives in a runtime folder, not in the settings
// folder, so that a read-only settings folder can be locked too; the kernel releases it when
// its holder ends in any way, so a killed or crashed holder never blocks for ever.
class InstanceLock
{
public:
    // Null, with refusal filled in, when the lock is held or cannot be made.
    static std::unique_ptr<InstanceLock> acquire(const QString &settingsDir,
                                                 InstanceLockRefusal *refusal);
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    QString settingsDir() const { return m_settingsDir; }
    QString filePath() const { return m_filePath; }

    // Where the locks live: $RUNTIME_DIRECTORY, else $XDG_RUNTIME_DIR/nimbrelgate, else a
    // folder of this user's under the temporary folder. Made (mode 0700) when missing; empty,
    // with reason set, when it cannot be made or is not this user's own.
    static QString lockDirectory(QString *reason);
    // The lock file's name for a settings folder: every spelling of one folder (relative,
    // through a symbolic link, with a trailing separator) gives the same name.
    static QString lockFileName(const QString &settingsDir);

private:
    InstanceLock() = default;

    QString m_settingsDir;
    QString m_filePath;
#ifdef Q_OS_UNIX
    int m_fd = -1;
#else
    std::unique_ptr<QLockFile> m_lockFile;
#endif
};

// The one text both front ends show when another program runs from the folder.
QString alreadyRunningText(const QString &settingsDir, qint64 pid);

} // namespace nimbrel
