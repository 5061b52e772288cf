#pragma once

#include "platform/CredentialStore.h"
#include "settings/Setting.h"
#include "settings/SettingsEvents.h"
#include "settings/VariableSlots.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace nimbrel
{

class FileStore;

// The answer of the start-up read of the feed password's store entry.
struct StoredPassword {
    CredentialStore::ReadStatus status = CredentialStore::ReadStatus::NotFound;
    QString text;
    QString reason;
};

// Reads the feed password's entry, waiting at most timeoutMs in a local event loop. Only for
// start-up, before any window or handler exists, so that no handler runs inside the wait.
StoredPassword readStoredPasswordAtStartup(CredentialStore &store, int timeoutMs);

// nimbrel.ini, device.ini and the feed password's credential store entry. Every file step
// goes through the FileStore; how each step ends comes out as a signal.
//
// The status texts, from settings/SettingsWording.h, and their severity:
//   loadProblem        warning  loadProblemText(problem, earlier)
//   passwordReadLate   info     passwordReadLateText(), only when afterNotRead
//   saved              info     savedText(file), only when clearsFailure
//   notSaved           failure  notSavedText(file, failure)
//   passwordNotStored  failure  passwordNotStoredText(failure)
// The other signals give no status text. At most one status text comes from one command
// or one answer of the store.
class SettingsFiles : public QObject
{
    Q_OBJECT
public:
    // directory holds nimbrel.ini and device.ini; with LocalFileStore, a save makes it when
    // it is missing.
    SettingsFiles(SettingsAccess &settings, VariableSlots &slotTable, CredentialStore &store,
                  FileStore &files, const QString &directory, QObject *parent = nullptr);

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
    // For a program that takes the feed password from elsewhere: the load neither asks nor
    // reports the store; a given password stands in place of the file's, none keeps it.
    void passwordFromElsewhere(const std::optional<QString> &password);

    void loadFeed();
    void loaddev();
    void saveFeed();
    void savedev();

    QString feedFilePath() const;
    QString deviceFilePath() const;
    QString directory() const { return m_directory; }
    // A save's password is with the store, which has not answered yet.
    bool passwordWritePending() const { return m_pendingWrites > 0; }

signals:
    // Every line of the diagnostic log.
    void debugMessage(const QString &info);

    // The file is not there yet (a first run): its settings keep their start-up texts.
    void fileNotFound(nimbrel::SettingsFile file, const QString &path);
    // A file that could not be read or is damaged, or a failed start-up read of the store.
    // earlier: the problems the loads reported before it, shown with it.
    void loadProblem(const nimbrel::LoadProblem &problem,
                     const QList<nimbrel::LoadProblem> &earlier);
    // The store has no entry: the Feed password box keeps its text.
    void passwordNotFound();
    // The store answered after the load and filled the Feed password box; afterNotRead
    // when the load had reported the password as not read.
    void passwordReadLate(bool afterNotRead);

    // The file was written. clearsFailure: a failure of this file's saves was on show and
    // this save has none (for the feed file: the password was handed to the store).
    void saved(nimbrel::SettingsFile file, bool clearsFailure);
    void notSaved(nimbrel::SettingsFile file, const nimbrel::SaveFailure &failure);
    void passwordStored();
    // Not emitted when the feed file failed in the same save: notSaved's failure.password
    // carries it then.
    void passwordNotStored(const nimbrel::PasswordNotStored &failure);

private:
    // Where the Feed password box's text came from; a save may replace the stored password
    // only with a text that was typed, read from the file or read from the store (or when
    // the store has no entry).
    enum class PasswordOrigin { Unknown, Typed, File, Store };

    QString filePath(SettingsFile file) const;
    // False when the file is missing or unreadable.
    bool readFile(SettingsFile file, QByteArray *bytes);
    bool writeFile(SettingsFile file, const QByteArray &bytes, QString *reason);
    void reportLoadProblem(const LoadProblem &problem, const QString &detail);
    void reportDamage(SettingsFile file, const QList<FileDamage> &damage);
    // A save refused because a value cannot be written so that it reads back whole.
    void reportRefusal(SettingsFile file, const SaveRefusal &refusal);
    void takeStoreAnswer(CredentialStore::ReadStatus status, const QString &text,
                         const QString &reason);
    void onReadFinished(CredentialStore::ReadStatus status, const QString &text,
                        const QString &reason);
    void onWriteFinished(bool ok, const QString &reason);
    bool passwordKnown() const { return m_passwordOrigin != PasswordOrigin::Unknown; }

    SettingsAccess &m_settings;
    VariableSlots &m_slotTable;
    CredentialStore &m_store;
    FileStore &m_files;
    QString m_directory;

    // Start-up problems shown together, so the device file's report does not hide the feed's.
    QList<LoadProblem> m_loadProblems;

    bool m_storeAnswerGiven = false;
    CredentialStore::ReadStatus m_storeStatus = CredentialStore::ReadStatus::Failed;
    QString m_storeReason;
    QString m_storeText;
    bool m_feedLoaded = false;
    PasswordOrigin m_passwordOrigin = PasswordOrigin::Unknown;
    bool m_passwordNotReadShown = false;
    bool m_passwordFromElsewhere = false;
    std::optional<QString> m_givenPassword;

    int m_pendingWrites = 0;
    // The feed file as the last save wrote it but for the FEEDPASSWORD line it kept: written
    // once the store has the password.
    std::optional<QByteArray> m_feedOnceStored;
    // Why the last saveFeed could not write the file, joined with a later store failure.
    std::optional<QString> m_feedFileFailure;
    bool m_feedFailureShown = false;
    bool m_deviceFailureShown = false;
};

} // namespace nimbrel
