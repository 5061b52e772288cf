#include "BuildConfig.h"
#include "platform/SettingsLocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class TestSettingsLocation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;

    QString config() const { return m_tmp.filePath(QStringLiteral("config")); }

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
        if (kind == QLatin1String("read-only")) {
            if (::geteuid() == 0)
                QSKIP("root may write into any folder");
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
        }

        const QString chosen = nimbrel::defaultSettingsDirectory(dir);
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
        if (dir == QLatin1String("@link")) {
            dir = m_tmp.filePath(QStringLiteral("bin-link"));
            QVERIFY(QFile::link(QStringLiteral("/usr/bin"), dir));
        }
        QVERIFY(nimbrel::isInstalledProgramDirectory(dir));
        QCOMPARE(nimbrel::defaultSettingsDirectory(dir), config() + QStringLiteral("/NimbrelGate"));
        QVERIFY(!nimbrel::isInstalledProgramDirectory(m_tmp.path()));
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
        QCOMPARE(nimbrel::settingsFolderProblem(m_tmp.path()), QString());
        if (::geteuid() != 0) {
            const QString closed = m_tmp.filePath(QStringLiteral("closed"));
            QVERIFY(QDir().mkdir(closed));
            QVERIFY(QFile::setPermissions(closed, QFile::ExeOwner));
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
