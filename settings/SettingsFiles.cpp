/*
 * Loads and saves the feed and device settings files, and moves the feed password between its box,
 * the credential store and an old line in the feed file. What start-up learned about the password
 * has to be handed over before loadFeed, which decides what fills the box. m_passwordOrigin
 * records where the box's text came from, and saveFeed uses it to decide whether the file keeps
 * its password line. The store answers by signal, so a password save ends in onWriteFinished.
 * Outcomes go out as signals, with a fuller text for the log in debugMessage.
 */
#include "settings/SettingsFiles.h"

#include "platform/FileSystem.h"
#include "settings/DeviceFile.h"
#include "settings/FeedFile.h"
#include "settings/SettingsWording.h"

#include <QDir>

#include <utility>

namespace nimbrel
{

namespace
{

QString storeEntry()
{
    return SettingsFiles::storeService() + QLatin1Char('/') + SettingsFiles::storeKey();
}

} // namespace

SettingsFiles::SettingsFiles(SettingsAccess &settings, VariableSlots &slotTable,
                             CredentialStore &store, FileStore &files, const QString &directory,
                             QObject *parent)
    : QObject(parent), m_settings(settings), m_slotTable(slotTable), m_store(store), m_files(files),
      m_directory(directory)
{
    connect(&m_store, &CredentialStore::readFinished, this, &SettingsFiles::onReadFinished);
    connect(&m_store, &CredentialStore::writeFinished, this, &SettingsFiles::onWriteFinished);
}

// Needs only the store and no SettingsFiles object, so the read can be made on its own and its
// answer handed to setStoredPassword later.
StoredPassword readStoredPasswordAtStartup(CredentialStore &store, int timeoutMs)
{
    StoredPassword answer;
    answer.status = store.readBlocking(SettingsFiles::storeService(), SettingsFiles::storeKey(),
                                       timeoutMs, &answer.text, &answer.reason);
    return answer;
}

QString SettingsFiles::storeService()
{
    return QStringLiteral("NimbrelGate");
}

QString SettingsFiles::storeKey()
{
    return QStringLiteral("FEEDPASSWORD");
}

QString SettingsFiles::filePath(SettingsFile file) const
{
    return QDir(m_directory).filePath(settingsFileName(file));
}

QString SettingsFiles::feedFilePath() const
{
    return filePath(SettingsFile::Feed);
}

QString SettingsFiles::deviceFilePath() const
{
    return filePath(SettingsFile::Device);
}

void SettingsFiles::readStoredPassword(int timeoutMs)
{
    const StoredPassword answer = readStoredPasswordAtStartup(m_store, timeoutMs);
    setStoredPassword(answer.status, answer.text, answer.reason);
}

// The flag is set here and not in takeStoreAnswer, because onReadFinished uses it to tell the
// start-up answer from a later one.
void SettingsFiles::setStoredPassword(CredentialStore::ReadStatus status, const QString &text,
                                      const QString &reason)
{
    m_storeAnswerGiven = true;
    takeStoreAnswer(status, text, reason);
}

// Once the origin is Typed, the next saveFeed no longer writes the password line into the feed
// file, even if the password was first read from there.
void SettingsFiles::feedPasswordEdited()
{
    m_passwordOrigin = PasswordOrigin::Typed;
}

// The start-up answer, or a later one after the start-up read gave up waiting.
void SettingsFiles::takeStoreAnswer(CredentialStore::ReadStatus status, const QString &text,
                                    const QString &reason)
{
    // Once loadFeed has run, nothing will pick up m_storeText any more, so a late answer has to go
    // into the box from here.
    const bool late = m_feedLoaded;
    m_storeStatus = status;
    m_storeReason = reason;
    // Kept only until the load puts it in the box.
    m_storeText = late ? QString() : text;
    // A late failure changes only the stored status and reason; the next save that cannot store
    // the password quotes that reason.
    if (!late || passwordKnown() || status == CredentialStore::ReadStatus::Failed)
        return;
    // The answer arrived after the load: it fills the box unless the box already has a
    // password of its own.
    m_passwordOrigin = PasswordOrigin::Store;
    // A late NotFound settles the origin as well, but leaves the box's text alone and emits
    // nothing.
    if (status == CredentialStore::ReadStatus::Found) {
        m_settings.setSetting(Setting::FeedPassword, text);
        emit debugMessage(QStringLiteral("Feed password read from the credential store entry ") +
                          storeEntry() + QStringLiteral(" after start-up"));
        // Passes on whether loadFeed had reported the password as not read, so that a receiver can
        // tell if that report is now out of date.
        emit passwordReadLate(m_passwordNotReadShown);
    }
}

// Takes an answer only when the start-up read was recorded as failed, for instance because its
// wait ran out. After Found or NotFound a further answer changes nothing, and a password given
// from elsewhere shuts the store's answers out.
void SettingsFiles::onReadFinished(CredentialStore::ReadStatus status, const QString &text,
                                   const QString &reason)
{
    // Before the start-up answer is given, this is that answer arriving inside the
    // start-up read; setStoredPassword follows with it.
    if (!m_storeAnswerGiven || m_storeStatus != CredentialStore::ReadStatus::Failed ||
        m_passwordFromElsewhere)
        return;
    takeStoreAnswer(status, text, reason);
}

void SettingsFiles::reportLoadProblem(const LoadProblem &problem, const QString &detail)
{
    // Copied before the new problem is added, so the signal carries the new problem and the
    // earlier ones apart.
    const QList<LoadProblem> earlier = m_loadProblems;
    m_loadProblems << problem;
    emit debugMessage(detail);
    emit loadProblem(problem, earlier);
}

void SettingsFiles::reportDamage(SettingsFile file, const QList<FileDamage> &damage)
{
    if (damage.isEmpty())
        return;
    LoadProblem problem;
    problem.kind = LoadProblem::Kind::Damaged;
    problem.file = file;
    problem.path = filePath(file);
    problem.damage = damage;
    reportLoadProblem(problem, loadProblemText(problem) +
                                   QStringLiteral(". What could be read from ") + problem.path +
                                   QStringLiteral(" was taken; the rest was ignored."));
}

// Callers must return without writing after this, as the log text says that the file was left as
// it was. The last of the three wordings covers both kinds of quote problem.
void SettingsFiles::reportRefusal(SettingsFile file, const SaveRefusal &refusal)
{
    SaveFailure failure;
    failure.kind = SaveFailure::Kind::Refused;
    failure.path = filePath(file);
    failure.refusal = refusal;
    const QString why =
        refusal.problem == ValueProblem::NotInCodePage
            ? QStringLiteral(" holds only the characters of its code page (Latin-1); ")
        : refusal.problem == ValueProblem::ControlCharacter
            ? QStringLiteral(" cannot hold control characters; ")
            : QStringLiteral(" cannot hold a text that begins with a double quote, or one that "
                             "holds a double quote with a comma or a line break; ");
    emit debugMessage(notSavedText(file, failure) + QStringLiteral(". ") + settingsFileName(file) +
                      why + failure.path + QStringLiteral(" was left as it was."));
    emit notSaved(file, failure);
}

// Returns true only when bytes was filled. A missing file and an unreadable one both give false,
// but only the unreadable one is added to the load problems.
bool SettingsFiles::readFile(SettingsFile file, QByteArray *bytes)
{
    const QString name = settingsFileName(file);
    const QString path = filePath(file);
    // A first run has no files yet: nothing to report but a line in the log.
    if (!m_files.exists(path)) {
        emit debugMessage(fileNotFoundText(file, path));
        emit fileNotFound(file, path);
        return false;
    }
    QString reason;
    if (!m_files.read(path, bytes, &reason)) {
        LoadProblem problem;
        problem.kind = LoadProblem::Kind::NotRead;
        problem.file = file;
        problem.path = path;
        problem.reason = reason;
        reportLoadProblem(problem, name + QStringLiteral(" not read: cannot read ") + path +
                                       QStringLiteral(": ") + reason +
                                       QStringLiteral("; its settings keep their start-up texts"));
        return false;
    }
    return true;
}

// reason must not be null, since the failure text reads it. This only logs; the caller decides
// which signal the outcome deserves.
bool SettingsFiles::writeFile(SettingsFile file, const QByteArray &bytes, QString *reason)
{
    const QString path = filePath(file);
    const QString what = file == SettingsFile::Feed ? QStringLiteral("Feed settings")
                                                    : QStringLiteral("Device settings");
    if (m_files.writeAtomic(path, bytes, reason)) {
        emit debugMessage(what + QStringLiteral(" saved to ") + path);
        return true;
    }
    emit debugMessage(what + QStringLiteral(" not saved: cannot write ") + path +
                      QStringLiteral(": ") + *reason +
                      QStringLiteral(". The old file, if any, was left as it was."));
    return false;
}

// Has to be called before loadFeed, which reads these fields. nullopt means that no password was
// given: the box then keeps what it has, and the store's answer still goes unused.
void SettingsFiles::passwordFromElsewhere(const std::optional<QString> &password)
{
    m_passwordFromElsewhere = true;
    m_storeAnswerGiven = true;
    m_givenPassword = password;
}

void SettingsFiles::loadFeed()
{
    // Set before anything is read, so each store answer from here on counts as late.
    m_feedLoaded = true;
    bool passwordPair = false;
    QByteArray bytes;
    if (readFile(SettingsFile::Feed, &bytes)) {
        const FeedFile file = parseFeedFile(bytes);
        applyFeedFile(file, m_settings, m_slotTable);
        if (file.feedPassword) {
            // An empty value counts as read: the box empties and the store's answer is
            // not used.
            passwordPair = true;
            m_passwordOrigin = PasswordOrigin::File;
            m_settings.setSetting(Setting::FeedPassword, *file.feedPassword);
        }
        reportDamage(SettingsFile::Feed, file.damage);
    }

    // Taken out ahead of the returns below, so the password does not stay in this member whichever
    // source wins. A password given from elsewhere comes first, then the file's own line, then the
    // store's answer.
    const QString storedText = std::exchange(m_storeText, QString());
    if (m_passwordFromElsewhere) {
        if (m_givenPassword)
            m_settings.setSetting(Setting::FeedPassword, *m_givenPassword);
        return;
    }
    if (passwordPair)
        return;
    // With no start-up answer at all, the load goes on as if the read had failed, so the Failed
    // case below reports it.
    if (!m_storeAnswerGiven) {
        m_storeStatus = CredentialStore::ReadStatus::Failed;
        m_storeReason = QStringLiteral("the credential store was not asked");
    }
    switch (m_storeStatus) {
    case CredentialStore::ReadStatus::Found:
        m_passwordOrigin = PasswordOrigin::Store;
        m_settings.setSetting(Setting::FeedPassword, storedText);
        break;
    // The origin becomes Store here too: it is known that the store holds no entry, so there is no
    // unseen password that a save could replace.
    case CredentialStore::ReadStatus::NotFound:
        m_passwordOrigin = PasswordOrigin::Store;
        emit debugMessage(QStringLiteral("The credential store has no entry ") + storeEntry());
        emit passwordNotFound();
        break;
    // The origin is left as it was, unlike in the other two cases. That keeps a failed read apart
    // from an empty store when the feed is saved.
    case CredentialStore::ReadStatus::Failed: {
        m_passwordNotReadShown = true;
        LoadProblem problem;
        problem.kind = LoadProblem::Kind::PasswordNotRead;
        problem.reason = m_storeReason;
        reportLoadProblem(problem,
                          QStringLiteral("Feed password not read from the credential store "
                                         "entry ") +
                              storeEntry() + QStringLiteral(": ") + m_storeReason +
                              QStringLiteral(". The Feed password box keeps its text, and a "
                                             "save does not replace the stored password "
                                             "until one is typed."));
        break;
    }
    }
}

// When the file is missing or unreadable, the settings keep their present texts; readFile has
// already reported it. Damage is reported after the readable values have been applied.
void SettingsFiles::loaddev()
{
    QByteArray bytes;
    if (!readFile(SettingsFile::Device, &bytes))
        return;
    const DeviceFile file = parseDeviceFile(bytes);
    applyDeviceFile(file, m_settings);
    reportDamage(SettingsFile::Device, file.damage);
}

// Builds the bytes, writes the file, then hands the password to the store. A refused value ends
// the save before either write, but a failed file write does not keep the password from the store.
// The store's result comes later, in onWriteFinished, so the signals sent here say nothing about
// it.
void SettingsFiles::saveFeed()
{
    // A password read from the file's own line stays there until the store has it: a store
    // that refuses it, or a program ended before the store answers, would leave it nowhere.
    const bool keepLine = m_passwordOrigin == PasswordOrigin::File;
    const SettingsBytes file =
        feedFileBytes(m_settings, m_slotTable,
                      keepLine ? std::optional(m_settings.setting(Setting::FeedPassword))
                               : std::nullopt);
    if (file.refusal) {
        // Nothing is written, the password included: the operator corrects the box and
        // saves again.
        reportRefusal(SettingsFile::Feed, *file.refusal);
        m_feedFailureShown = true;
        return;
    }

    QString reason;
    // Kept in a member because onWriteFinished needs it: if the store fails too, one status text
    // has to give both reasons.
    m_feedFileFailure.reset();
    const bool written = writeFile(SettingsFile::Feed, file.bytes, &reason);
    if (!written)
        m_feedFileFailure = reason;
    // For a password from the file's own line, the file is written twice: now with the line, and
    // again without it once the store has confirmed. The second version is built here, from the
    // settings as they are at this save, so edits made while the store works do not slip in.
    m_feedOnceStored.reset();
    if (keepLine && written)
        m_feedOnceStored = feedFileBytes(m_settings, m_slotTable).bytes;

    // The file never holds the password, and the store gets only a password that was
    // read or typed, never a start-up text over a password the store may still hold.
    std::optional<PasswordNotStored> passwordFailure;
    if (passwordKnown()) {
        // Counted before the call, so that an answer arriving while write still runs is recognised
        // as ours.
        ++m_pendingWrites;
        m_store.write(storeService(), storeKey(), m_settings.setting(Setting::FeedPassword));
    } else {
        passwordFailure = PasswordNotStored{PasswordNotStored::Kind::NotReadAtStartUp,
                                            m_storeReason, std::nullopt};
        emit debugMessage(QStringLiteral("Feed password not stored: the credential store "
                                         "entry ") +
                          storeEntry() + QStringLiteral(" could not be read at start-up (") +
                          m_storeReason +
                          QStringLiteral("), so the Feed password box may not hold the "
                                         "stored password. Type the password in the Feed "
                                         "password box and save again."));
    }

    // Read before the next line overwrites it, as the saved signal below has to tell whether an
    // earlier failure may still be on show.
    const bool hadFailureShown = m_feedFailureShown;
    m_feedFailureShown = !written || passwordFailure;
    if (!written) {
        SaveFailure failure;
        failure.kind = SaveFailure::Kind::NotWritten;
        failure.path = feedFilePath();
        failure.reason = reason;
        // Both failures travel in one signal, so passwordNotStored is not emitted as well on this
        // path.
        failure.password = passwordFailure;
        emit notSaved(SettingsFile::Feed, failure);
        return;
    }
    // So that the text of an earlier failed save does not stay on.
    emit saved(SettingsFile::Feed, hadFailureShown && !passwordFailure);
    if (passwordFailure)
        emit passwordNotStored(*passwordFailure);
}

// Ends the password part of a save. Success makes the store the password's origin, so the next
// save leaves the line out of the file. Failure leaves the origin alone, so a password that came
// from the file keeps its line at the next save too, unless one has been typed by then.
void SettingsFiles::onWriteFinished(bool ok, const QString &reason)
{
    // The signal belongs to the store, which others may write to as well; the count tells whether
    // one of our writes is still waiting.
    if (m_pendingWrites == 0)
        return; // not a write of ours
    --m_pendingWrites;
    if (ok) {
        // A password taken from an old file is now where it belongs, and leaves the file.
        m_passwordOrigin = PasswordOrigin::Store;
        emit debugMessage(QStringLiteral("Feed password stored in the credential store entry ") +
                          storeEntry());
        // The exchange clears the prepared bytes, so this rewrite is done once. If it fails, the
        // password is still stored, so that is only logged and passwordStored follows all the
        // same.
        if (const auto bytes = std::exchange(m_feedOnceStored, std::nullopt)) {
            QString why;
            if (!writeFile(SettingsFile::Feed, *bytes, &why))
                emit debugMessage(QStringLiteral("The FEEDPASSWORD line stays in ") +
                                  feedFilePath() + QStringLiteral(": ") + why);
        }
        emit passwordStored();
        return;
    }
    emit debugMessage(
        QStringLiteral("Feed password not stored: ") + reason +
        (m_feedOnceStored
             ? QStringLiteral(". It stays on the FEEDPASSWORD line of ") + feedFilePath() +
                   QStringLiteral(", where it was read, until the store takes it.")
             : QStringLiteral(". It was not written anywhere else; the Feed password box "
                              "keeps it until the program ends.")));
    m_feedFailureShown = true;
    // Carries the reason why the same save's feed file was not written, or nothing when it was
    // written.
    emit passwordNotStored(
        PasswordNotStored{PasswordNotStored::Kind::StoreFailed, reason, m_feedFileFailure});
}

// Refusal, failed write and success each end in one signal. Both failures set
// m_deviceFailureShown.
void SettingsFiles::savedev()
{
    const SettingsBytes file = deviceFileBytes(m_settings);
    if (file.refusal) {
        reportRefusal(SettingsFile::Device, *file.refusal);
        m_deviceFailureShown = true;
        return;
    }
    QString reason;
    if (!writeFile(SettingsFile::Device, file.bytes, &reason)) {
        m_deviceFailureShown = true;
        SaveFailure failure;
        failure.kind = SaveFailure::Kind::NotWritten;
        failure.path = deviceFilePath();
        failure.reason = reason;
        emit notSaved(SettingsFile::Device, failure);
        return;
    }
    // Reports whether a failure was on show and clears the flag in one step: after a failed save
    // the next good one sends true, and the one after that false.
    emit saved(SettingsFile::Device, std::exchange(m_deviceFailureShown, false));
}

} // namespace nimbrel
