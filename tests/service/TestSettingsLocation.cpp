#include "platform/SettingsLocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

class TestSettingsLocation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;

    QString config() const { return m_tmp.filePath(QStringLiteral("config")); }

    // The folder bound read-only onto itself, in a mount namespace of this process's own so
    // that nothing outside sees it.
    static bool mountReadOnly(const QString &dir, QString *why)
    {
        const QByteArray path = QFile::encodeName(dir);
        const auto failed = [why](const char *what) {
            *why = QStringLiteral("as root the folder is made read-only by a read-only mount, "
                                  "but %1 failed: %2")
                       .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        };
        if (::unshare(CLONE_NEWNS) != 0)
            return failed("a private mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failed("making the mounts private");
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
            return failed("the bind mount");
        if (::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0)
            return failed("the read-only remount");
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config()));
    }

    void executableFolderOrConfiguration_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("beside");
        // A program folder of its own, as `cmake --install --prefix ~/.local` makes it.
        QTest::newRow("writable program folder") << "writable" << true;
        // /usr/bin of the package, for everyone but root.
        QTest::newRow("read-only program folder") << "read-only" << false;
        QTest::newRow("program folder gone") << "missing" << false;
    }

    void executableFolderOrConfiguration()
    {
        QFETCH(QString, kind);
        QFETCH(bool, beside);
        const QString dir = m_tmp.filePath(kind);
        if (kind != QLatin1String("missing"))
            QVERIFY(QDir().mkpath(dir));
        bool mounted = false;
        if (kind == QLatin1String("read-only")) {
            if (::geteuid() == 0) {
                // Root writes whatever the mode says, but not into a read-only mount.
                QString why;
                QVERIFY2(mountReadOnly(dir, &why), qPrintable(why));
                mounted = true;
            } else {
                QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
            }
        }

        const QString chosen = nimbrel::defaultSettingsDirectory(dir);
        if (mounted)
            QVERIFY(::umount(QFile::encodeName(dir).constData()) == 0);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(chosen, beside ? dir : config() + QStringLiteral("/NimbrelGate"));
        // Made by the first save, not by asking.
        QVERIFY(!QFileInfo::exists(config()));
    }

    void runningProgramsFolder()
    {
        QCOMPARE(nimbrel::defaultSettingsDirectory(),
                 nimbrel::defaultSettingsDirectory(QCoreApplication::applicationDirPath()));
    }
};

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "TestSettingsLocation.moc"
