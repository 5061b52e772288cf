// Runs under the keyring wrapper: a private D-Bus session with an unlocked GNOME Keyring.
#include "platform/KeychainStore.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using nimbrel::CredentialStore;
using nimbrel::KeychainStore;

// Writes and reads are answered by signals, so store() and fetch() wrap a request and the wait for
// its answer into one call that the tests can use in sequence.
class TestKeychainStore : public QObject
{
    Q_OBJECT

    // A fresh service name per test, so no test sees another's entries.
    QString m_service;

    // Returns true only for a single answer that reports success; a timeout of 10 seconds or a
    // second answer counts as failure.
    bool store(KeychainStore &store, const QString &key, const QString &text)
    {
        // The spy is connected before the request is made, so the answer cannot be missed.
        QSignalSpy done(&store, &CredentialStore::writeFinished);
        store.write(m_service, key, text);
        if (!done.wait(10000) || done.count() != 1)
            return false;
        // The signal carries the success flag first and the failure text second.
        const bool ok = done.at(0).at(0).toBool();
        if (!ok)
            qWarning() << "write failed:" << done.at(0).at(1).toString();
        return ok;
    }

    // Returns the signal's arguments in order: status, text and a third string that is empty after
    // a successful read. A timeout gives an empty list, which is why callers check for size 3
    // before using at().
    QList<QVariant> fetch(KeychainStore &store, const QString &key)
    {
        QSignalSpy done(&store, &CredentialStore::readFinished);
        store.read(m_service, key);
        if (!done.wait(10000))
            return {};
        return done.takeFirst();
    }

private slots:
    // No test removes its entries, so absentEntryIsNotFound depends on this name being new: other
    // tests store under the same key.
    void init() { m_service = QStringLiteral("NimbrelGateTest-") + QUuid::createUuid().toString(); }

    void storedTextReadsBack()
    {
        KeychainStore keychain;
        // Non-ASCII letters, a space, a comma and quotes would reveal a wrong encoding or added
        // quoting.
        const QString secret = QStringLiteral("p\u00e4ss w0rd, \"quoted\"");
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), secret));
        const QList<QVariant> answer = fetch(keychain, QStringLiteral("FEEDPASSWORD"));
        QCOMPARE(answer.size(), 3);
        QCOMPARE(answer.at(0).value<CredentialStore::ReadStatus>(),
                 CredentialStore::ReadStatus::Found);
        QCOMPARE(answer.at(1).toString(), secret);
        QCOMPARE(answer.at(2).toString(), QString());
    }

    void storeReplacesEarlierText()
    {
        KeychainStore keychain;
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), QStringLiteral("first")));
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), QStringLiteral("second")));
        const QList<QVariant> answer = fetch(keychain, QStringLiteral("FEEDPASSWORD"));
        QCOMPARE(answer.size(), 3);
        QCOMPARE(answer.at(0).value<CredentialStore::ReadStatus>(),
                 CredentialStore::ReadStatus::Found);
        QCOMPARE(answer.at(1).toString(), QStringLiteral("second"));
    }

    void emptyTextIsStoredAsEmpty()
    {
        KeychainStore keychain;
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), QStringLiteral("something")));
        // Storing empty text must not delete the entry: the read reports Found with an empty
        // string, not NotFound. The earlier non-empty text would show if this write were dropped.
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), QString()));
        const QList<QVariant> answer = fetch(keychain, QStringLiteral("FEEDPASSWORD"));
        QCOMPARE(answer.size(), 3);
        QCOMPARE(answer.at(0).value<CredentialStore::ReadStatus>(),
                 CredentialStore::ReadStatus::Found);
        QCOMPARE(answer.at(1).toString(), QString());
    }

    void absentEntryIsNotFound()
    {
        KeychainStore keychain;
        const QList<QVariant> answer = fetch(keychain, QStringLiteral("FEEDPASSWORD"));
        QCOMPARE(answer.size(), 3);
        QCOMPARE(answer.at(0).value<CredentialStore::ReadStatus>(),
                 CredentialStore::ReadStatus::NotFound);
        QCOMPARE(answer.at(1).toString(), QString());
    }

    void entriesAreSeparateByKey()
    {
        KeychainStore keychain;
        QVERIFY(store(keychain, QStringLiteral("A"), QStringLiteral("alpha")));
        QVERIFY(store(keychain, QStringLiteral("B"), QStringLiteral("beta")));
        // value(1) yields an invalid QVariant on an empty list, so a timed-out fetch fails the
        // comparison instead of asserting as at() would.
        QCOMPARE(fetch(keychain, QStringLiteral("A")).value(1).toString(), QStringLiteral("alpha"));
        QCOMPARE(fetch(keychain, QStringLiteral("B")).value(1).toString(), QStringLiteral("beta"));
    }

    void answerNeverComesFromInsideTheCall()
    {
        KeychainStore keychain;
        // The spies are used directly because store() and fetch() start waiting at once and so
        // could not see whether a signal came during the call.
        QSignalSpy wrote(&keychain, &CredentialStore::writeFinished);
        QSignalSpy read(&keychain, &CredentialStore::readFinished);
        keychain.write(m_service, QStringLiteral("K"), QStringLiteral("v"));
        // The count is taken before the event loop runs again; a signal emitted inside write()
        // would already be recorded here.
        QCOMPARE(wrote.count(), 0);
        QVERIFY(wrote.wait(10000));
        keychain.read(m_service, QStringLiteral("K"));
        QCOMPARE(read.count(), 0);
        QVERIFY(read.wait(10000));
        // Each request is answered exactly once.
        QTest::qWait(50);
        // The extra 50 ms of event loop gives a duplicate answer time to arrive before the counts
        // are compared.
        QCOMPARE(wrote.count(), 1);
        QCOMPARE(read.count(), 1);
    }

    void readBlockingFindsStoredText()
    {
        KeychainStore keychain;
        QVERIFY(store(keychain, QStringLiteral("FEEDPASSWORD"), QStringLiteral("at start")));
        QString text;
        QString reason;
        // The status is the return value and the text comes back through a pointer, so no spy is
        // needed; the call is given 10000 as its time limit.
        QCOMPARE(
            keychain.readBlocking(m_service, QStringLiteral("FEEDPASSWORD"), 10000, &text, &reason),
            CredentialStore::ReadStatus::Found);
        QCOMPARE(text, QStringLiteral("at start"));
        // The entry above exists under the same service, so NotFound here depends on the key
        // alone.
        QCOMPARE(keychain.readBlocking(m_service, QStringLiteral("OTHER"), 10000, &text, &reason),
                 CredentialStore::ReadStatus::NotFound);
    }
};

// Supplies the QCoreApplication whose event loop the signal waits depend on.
QTEST_GUILESS_MAIN(TestKeychainStore)
#include "TestKeychainStore.moc"
