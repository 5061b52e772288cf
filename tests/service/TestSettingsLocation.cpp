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

    void runningProgramsFolder()
    {
        QCOMPARE(nimbrel::defaultSettingsDirectory(),
                 nimbrel::defaultSettingsDirectory(QCoreApplication::applicationDirPath()));
    }
};

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "TestSettingsLocation.moc"
