/*
 * Tests where settings are kept by default: beside the executable when its folder is writable and
 * is not an installed program folder, otherwise in NimbrelGate under the user's configuration
 * folder. The test slots share one temporary folder, and initTestCase must first point
 * XDG_CONFIG_HOME into it, so that expected paths do not depend on the user's real configuration.
 * The read-only case passes through a forked child when run as root. The wording of the messages
 * about unusable settings folders is checked too.
 */
#include "BuildConfig.h"
#include "platform/SettingsLocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

class TestSettingsLocation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;

    // Nothing here creates this folder, because executableFolderOrConfiguration checks that merely
    // asking for the path leaves it absent.
    QString config() const { return m_tmp.filePath(QStringLiteral("config")); }

    // Root writes into any folder whatever its mode, so as root the choice is made by a child
    // that has become an ordinary user (nobody), for whom the folder is read-only.
    static std::optional<QString> chosenByAnotherUser(const QString &dir, QString *why)
    {
        // The child has its own copy of memory, so the chosen path can only come back through a
        // pipe.
        int fds[2];
        if (::pipe(fds) != 0) {
            *why = QStringLiteral("no pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
            return std::nullopt;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // Groups go first and the user id last: once root is given up, the process may no
            // longer change its groups. Exit code 2 lets the parent tell this failure from the
            // others.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            const QByteArray chosen = QFile::encodeName(nimbrel::defaultSettingsDirectory(dir));
            // A short write counts as failure. Leaving by _exit keeps the child from returning
            // into the test run or running exit handlers copied from the parent.
            const bool written =
                ::write(fds[1], chosen.constData(), size_t(chosen.size())) == chosen.size();
            ::_exit(written ? 0 : 1);
        }
        ::close(fds[1]);
        QByteArray chosen;
        char buffer[4096];
        ssize_t n = 0;
        // The read ends at 0 only because the parent has already closed its own write end. After a
        // failed fork the loop is skipped.
        while (pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            chosen.append(buffer, n);
        ::close(fds[0]);
        // Stays 0 if fork fails, which the message choice below reads as a normal exit with code
        // 0, giving the general message.
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            *why = WIFEXITED(status) && WEXITSTATUS(status) == 2
                       ? QStringLiteral("as root the rule is checked as the user nobody, but the "
                                        "child could not become nobody")
                       : QStringLiteral("the child that checks as the user nobody failed");
            return std::nullopt;
        }
        return QFile::decodeName(chosen);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config()));
    }

    void executableFolderOrConfiguration_data()
    {
        // The kind is both the folder's name under m_tmp and the choice of how it is prepared.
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
        const bool asRoot = kind == QLatin1String("read-only") && ::geteuid() == 0;
        if (asRoot) {
            // The user nobody may look into the folder but not write there.
            const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadOther | QFile::ExeOther;
            // The temporary folder starts out open to its owner only, so nobody could not even
            // reach the folder inside it. This gives mode 0705, and the next line gives 0505.
            QVERIFY(QFile::setPermissions(m_tmp.path(), readable));
            QVERIFY(QFile::setPermissions(dir, readable & ~QFile::WriteOwner));
        } else if (kind == QLatin1String("read-only")) {
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
        }

        QString why;
        const std::optional<QString> chosenBy =
            asRoot ? chosenByAnotherUser(dir, &why) : nimbrel::defaultSettingsDirectory(dir);
        QVERIFY2(chosenBy, qPrintable(why));
        const QString chosen = *chosenBy;
        // Restored before the comparison, since a failing QCOMPARE returns at once and would leave
        // a folder that is hard to clean up.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(chosen, beside ? dir : config() + QStringLiteral("/NimbrelGate"));
        // Made by the first save, not by asking.
        QVERIFY(!QFileInfo::exists(config()));
    }

    // An installed program never keeps its settings beside it, even where it may write
    // (root in /usr/bin, a user who owns the prefix); a folder that only names the same place
    // counts too.
    void installedProgramUsesTheConfigurationFolder_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::newRow("the package's /usr/bin") << "/usr/bin";
        QTest::newRow("the build's prefix") << QString::fromUtf8(nimbrel::kInstallBinDir);
        QTest::newRow("spelled with a trailing separator") << "/usr/bin/";
        QTest::newRow("through a link") << "@link";
    }

    void installedProgramUsesTheConfigurationFolder()
    {
        QFETCH(QString, dir);
        // "@link" is a marker, replaced here by a real symbolic link to /usr/bin.
        if (dir == QLatin1String("@link")) {
            dir = m_tmp.filePath(QStringLiteral("bin-link"));
            QVERIFY(QFile::link(QStringLiteral("/usr/bin"), dir));
        }
        QVERIFY(nimbrel::isInstalledProgramDirectory(dir));
        QCOMPARE(nimbrel::defaultSettingsDirectory(dir), config() + QStringLiteral("/NimbrelGate"));
        QVERIFY(!nimbrel::isInstalledProgramDirectory(m_tmp.path()));
        // A parent of an installed program folder does not itself count as one.
        QVERIFY(!nimbrel::isInstalledProgramDirectory(QStringLiteral("/usr")));
    }

    void settingsFolderProblems()
    {
        const QString file = m_tmp.filePath(QStringLiteral("a-file"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const QString missing = m_tmp.filePath(QStringLiteral("none"));
        QCOMPARE(nimbrel::settingsFolderProblem(missing),
                 QStringLiteral("settings folder %1 does not exist").arg(missing));
        QCOMPARE(nimbrel::settingsFolderProblem(file),
                 QStringLiteral("settings folder %1 is not a folder").arg(file));
        // An empty string means the folder is usable.
        QCOMPARE(nimbrel::settingsFolderProblem(m_tmp.path()), QString());
        // Root can read a folder whatever its mode, so the refusal can only be provoked as an
        // ordinary user.
        if (::geteuid() != 0) {
            const QString closed = m_tmp.filePath(QStringLiteral("closed"));
            QVERIFY(QDir().mkdir(closed));
            QVERIFY(QFile::setPermissions(closed, QFile::ExeOwner));
            // Kept in a variable so that the permissions are restored before a comparison that may
            // leave the function.
            const QString problem = nimbrel::settingsFolderProblem(closed);
            QFile::setPermissions(closed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QCOMPARE(
                problem,
                QStringLiteral("settings folder %1 cannot be read: Permission denied").arg(closed));
        }
    }

    void runningProgramsFolder()
    {
        QCOMPARE(nimbrel::defaultSettingsDirectory(),
                 nimbrel::defaultSettingsDirectory(QCoreApplication::applicationDirPath()));
    }
};

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "TestSettingsLocation.moc"
