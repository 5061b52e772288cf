// No credential store at all: start-up goes on without the password, a save still writes
// the file, keeps the password out of it and says why it was not stored.
#include "platform/FileSystem.h"
#include "platform/KeychainStore.h"
#include "settings/SettingsFiles.h"
#include "tests/support/SettingsRecorder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace nimbrel;
using nimbrel::test::SettingsRecorder;

// Qt Test runs initTestCase first, and the test depends on it: the store and the settings files
// are created only after the environment points into m_home. The program directory lies under the
// same temporary home, so one search of that tree covers whatever the save writes there.
class TestSettingsNoStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Compares raw bytes file by file and stops at the first match. QDir::Hidden matters, since
    // without it the walk would pass over dot files.
    bool nothingUnderHomeHolds(const QByteArray &secret)
    {
        QDirIterator it(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Nothing of the user's own session may answer.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
        // Nothing here creates a socket at no-bus, so a client of the session bus cannot connect
        // through this address.
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                "unix:path=" + m_home.filePath(QStringLiteral("no-bus")).toLocal8Bit());
    }

    void startUpGoesOnAndSaveSaysWhy()
    {
        const QString dir = m_home.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(dir));
        QFile device(QDir(dir).filePath(QStringLiteral("device.ini")));
        QVERIFY(device.open(QIODevice::WriteOnly));
        device.write("7, PORT\r\n");
        device.close();

        SettingsTable table;
        VariableSlots slotTable;
        KeychainStore store;
        LocalFileStore fileStore;
        SettingsRecorder view;
        SettingsFiles files(table, slotTable, store, fileStore, dir);
        view.watch(files);

        QString text;
        QString reason;
        const auto status = store.readBlocking(SettingsFiles::storeService(),
                                               SettingsFiles::storeKey(), 20000, &text, &reason);
        QCOMPARE(status, CredentialStore::ReadStatus::Failed);
        // An answer, not the start-up read giving up.
        QVERIFY2(!reason.contains(QStringLiteral("did not answer")), qPrintable(reason));
        // The failed outcome goes in before the files are loaded. The checks after it show that
        // the password keeps its initial text while the 7 from "7, PORT" in device.ini still
        // becomes ComPort.
        files.setStoredPassword(status, text, reason);
        files.loadFeed();
        files.loaddev();
        QCOMPARE(table.setting(Setting::FeedPassword), initialText(Setting::FeedPassword));
        QCOMPARE(table.setting(Setting::ComPort), QStringLiteral("7"));
        QVERIFY2(view.status().startsWith(QStringLiteral(
                     "Feed password not read: cannot read NimbrelGate/FEEDPASSWORD: ")),
                 qPrintable(view.status()));

        table.setSetting(Setting::MemberSignIn, QStringLiteral("member1"));
        // A text used nowhere else in the test's data, so a hit in a file or a message can only
        // come from this password.
        table.setSetting(Setting::FeedPassword, QStringLiteral("Nowhere-Else-42"));
        files.feedPasswordEdited();
        files.saveFeed();
        // The outcome may arrive after saveFeed returns, so this runs the event loop until the
        // status changes, for at most 20 seconds. The searches below come after it, once the
        // attempt to store has ended.
        QTRY_VERIFY_WITH_TIMEOUT(
            view.status().startsWith(QStringLiteral("Feed password not stored: cannot store "
                                                    "NimbrelGate/FEEDPASSWORD: ")),
            20000);
        qInfo() << view.status();
        QFile feed(files.feedFilePath());
        QVERIFY(feed.open(QIODevice::ReadOnly));
        const QByteArray written = feed.readAll();
        QVERIFY(written.startsWith("member1, MEMBER\r\n"));
        QVERIFY(nothingUnderHomeHolds("Nowhere-Else-42"));
        for (const QString &m : view.messages)
            QVERIFY(!m.contains(QStringLiteral("Nowhere-Else-42")));
    }
};

QTEST_GUILESS_MAIN(TestSettingsNoStore)
#include "TestSettingsNoStore.moc"
