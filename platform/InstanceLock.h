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

// One program per settings folder, whoever runs it: the lock is an exclusive flock on the
// folder itself, which every program that can read the folder can take, in a unit with its
// own runtime folder as in a shell. Nothing is written, so a read-only folder can be locked
// too; the kernel releases the lock when its holder ends in any way, and its table names the
// holder from the moment the lock exists.
class InstanceLock
{
public:
    // Null, with refusal filled in, when the lock is held or cannot be made. A folder that
    // does not exist yet (the user's configuration folder before its first save) is made.
    static std::unique_ptr<InstanceLock> acquire(const QString &settingsDir,
                                                 InstanceLockRefusal *refusal);
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    QString settingsDir() const { return m_settingsDir; }

private:
    InstanceLock() = default;

    QString m_settingsDir;
#ifdef Q_OS_UNIX
    int m_fd = -1;
#else
    std::unique_ptr<QLockFile> m_lockFile;
#endif
};

// The one text both front ends show when another program runs from the folder.
QString alreadyRunningText(const QString &settingsDir, qint64 pid);

} // namespace nimbrel
