#pragma once

#include "platform/CredentialStore.h"
#include "settings/Setting.h"
#include "settings/VariableSlots.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace nimbrel
{

class GatewayView;
struct SettingsFields;

// The answer of the start-up read of the feed password's store entry.
struct StoredPassword {
    CredentialStore::ReadStatus status = CredentialStore::ReadStatus::NotFound;
    QString text;
    QString reason;
};

// Reads the feed password's entry, waiting at most timeoutMs in a local event loop. Only for
// start-up, before any window or handler exists, so that no handler runs inside the wait.
StoredPassword readStoredPasswordAtStartup(CredentialStore &store, int timeoutMs);

// nimbrel.ini, device.ini and the feed password's credential store entry.
class SettingsFiles : public QObject
{
    Q_OBJECT
public:
    SettingsFiles(SettingsAccess &settings, VariableSlots &slotTable, CredentialStore &store,
                  GatewayView &view, const QString &directory, QObject *parent = nullptr);

    // The credential store entry that holds the feed password: NimbrelGate/FEEDPASSWORD.
    static QString storeService();
    static QString storeKey();

    // The answer of the start-up read of the store entry, taken before the window shows.
    void setStoredPassword(CredentialStore::ReadStatus status, const QString &text,
                           const QString &reason);
    // That read and setStoredPassword in one, for start-up only (it waits in a local
    // event loop for at most timeoutMs).
    void readStoredPassword(int timeoutMs);
    // The operator typed in the Feed password box.
    void feedPasswordEdited();

    void loadFeed();
    void loaddev();
    void saveFeed();
    void savedev();

    QString feedFilePath() const;
    QString deviceFilePath() const;

private:
    // False when the file is missing or unreadable; what is wrong with its bytes goes to
    // problems.
    bool readSettingsFile(const QString &path, SettingsFields *fields, QStringList *problems);
    // A save refused because a value cannot be written so that it reads back whole.
    void reportRefusal(const QString &statusPrefix, const QString &fileName, const QString &path,
                       const QString &refusal);
    void reportLoadProblem(const QString &status, const QString &detail);
    void reportDamage(const QString &path, const QStringList &problems);
    void takeStoreAnswer(CredentialStore::ReadStatus status, const QString &text,
                         const QString &reason);
    void onReadFinished(CredentialStore::ReadStatus status, const QString &text,
                        const QString &reason);
    void onWriteFinished(bool ok, const QString &reason);
    bool passwordKnown() const;

    SettingsAccess &m_settings;
    VariableSlots &m_slotTable;
    CredentialStore &m_store;
    GatewayView &m_view;
    QString m_directory;

    // Start-up texts shown together, so the device file's report does not hide the feed's.
    QStringList m_loadReports;

    bool m_storeAnswerGiven = false;
    CredentialStore::ReadStatus m_storeStatus = CredentialStore::ReadStatus::Failed;
    QString m_storeReason;
    QString m_storeText;
    bool m_feedLoaded = false;
    // The box holds what the operator typed, what the file held or what the store held
    // (or the store has no entry): only then may a save replace the stored password.
    bool m_passwordTyped = false;
    bool m_passwordFromFile = false;
    bool m_passwordFromStore = false;
    bool m_passwordNotReadShown = false;

    int m_pendingWrites = 0;
    QString m_feedFileFailure; // of the last saveFeed, joined with a later store failure
    bool m_feedFailureShown = false;
    bool m_deviceFailureShown = false;
};

} // namespace nimbrel
