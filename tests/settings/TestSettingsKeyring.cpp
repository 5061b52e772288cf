// The feed password's entry on a real Secret Service keyring (run by the keyring wrapper in
// a private D-Bus session): each Run is one start of the program over the same directory.
#include "platform/FileSystem.h"
#include "platform/KeychainStore.h"
#include "settings/SettingsFiles.h"
#include "tests/support/SettingsRecorder.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace nimbrel;
using nimbrel::test::SettingsRecorder;

namespace
{

// Bundles everything one program start needs. Tests build a Run, call startUp(), change the table
// and call saveFeed(); a second Run over the same directory then shows what survived.
struct Run {
    explicit Run(const QString &dir) : files(table, slotTable, store, fileStore, dir)
    {
        // Watching begins before startUp(), so that messages from loading are recorded too.
        view.watch(files);
    }

    SettingsTable table;
    VariableSlots slotTable;
    KeychainStore store;
    LocalFileStore fileStore;
    SettingsRecorder view;
    // Declared last because it is constructed from the members above; it is also destroyed first,
    // while they still exist.
    SettingsFiles files;

    void startUp()
    {
        files.readStoredPassword(20000);
        files.loadFeed();
        files.loaddev();
    }
    QString password() const { return table.setting(Setting::FeedPassword); }
    // Saves the feed settings and waits for the store's answer.
    bool saveFeed()
    {
        // The spy must exist before the save starts. wait() counts only signals that arrive while
        // it runs, so the store's answer has to come through the event loop and not from inside
        // saveFeed().
        QSignalSpy stored(&store, &CredentialStore::writeFinished);
        files.saveFeed();
        if (!stored.wait(20000))
            return false;
        // The signal carries success first and the store's message second; the message is logged
        // to explain a failing test.
        if (!stored.at(0).at(0).toBool())
            qWarning() << stored.at(0).at(1).toString();
        return stored.at(0).at(0).toBool();
    }
};

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// Follows the password from the table into the store and back. The slots run in the order of their
// declaration, and the first needs a keyring to which nothing has been saved. Each test has its
// own temporary directory, so settings files are not shared between them.
class TestSettingsKeyring : public QObject
{
    Q_OBJECT

private slots:
    // In test order: the first start finds no entry.
    void firstStartFindsNoEntry()
    {
        QTemporaryDir dir;
        Run run(dir.path());
        run.startUp();
        QCOMPARE(run.password(), initialText(Setting::FeedPassword));
        // A missing entry is normal on a first start and must not raise a message.
        QVERIFY(run.view.statuses.isEmpty());
    }

    void savedPasswordComesBackAfterARestart()
    {
        QTemporaryDir dir;
        // With a comma, quotes and an end blank, this could not survive as a line of the settings
        // file, where a comma together with a quote is refused.
        const QString secret = QStringLiteral("Pw, \"with\" quotes ");
        {
            Run run(dir.path());
            run.startUp();
            run.table.setSetting(Setting::MemberSignIn, QStringLiteral("member1"));
            run.table.setSetting(Setting::FeedPassword, secret);
            // Follows the change in the table and precedes the save, as a user's typing would.
            run.files.feedPasswordEdited();
            QVERIFY(run.saveFeed());
            QVERIFY(run.view.statuses.isEmpty());
        }
        // Searches for a plain word of the secret, which would show up whatever quoting was put
        // around it.
        QVERIFY(!readBytes(QDir(dir.path()).filePath(QStringLiteral("nimbrel.ini")))
                     .contains("quotes"));
        Run restarted(dir.path());
        restarted.startUp();
        QCOMPARE(restarted.password(), secret);
        QCOMPARE(restarted.table.setting(Setting::MemberSignIn), QStringLiteral("member1"));
        QVERIFY(restarted.view.statuses.isEmpty());

        // A newly typed password replaces it.
        restarted.table.setSetting(Setting::FeedPassword, QStringLiteral("second"));
        restarted.files.feedPasswordEdited();
        QVERIFY(restarted.saveFeed());
        Run third(dir.path());
        third.startUp();
        QCOMPARE(third.password(), QStringLiteral("second"));
    }

    void passwordLineMovesIntoTheStore()
    {
        QTemporaryDir dir;
        const QString feed = QDir(dir.path()).filePath(QStringLiteral("nimbrel.ini"));
        // The file must be in place before the Run starts, since startUp() loads it.
        QVERIFY(QFile::copy(QStringLiteral(NIMBREL_TEST_DATA "/feed-with-password.ini"), feed));
        {
            Run run(dir.path());
            run.startUp();
            QCOMPARE(run.password(), QStringLiteral("legacy-Pw9"));
            // No feedPasswordEdited() here: saving alone has to move the loaded password.
            QVERIFY(run.saveFeed());
        }
        const QByteArray written = readBytes(feed);
        QVERIFY(!written.contains("FEEDPASSWORD"));
        QVERIFY(!written.contains("legacy-Pw9"));
        Run restarted(dir.path());
        restarted.startUp();
        // The line is gone from the file, so the password now has to come from the store.
        QCOMPARE(restarted.password(), QStringLiteral("legacy-Pw9"));
        QCOMPARE(restarted.table.setting(Setting::MemberSignIn), QStringLiteral("member1"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsKeyring)
#include "TestSettingsKeyring.moc"
