#include "settings/SettingsFiles.h"

#include "gateway/GatewayView.h"
#include "platform/FileSystem.h"
#include "settings/SettingsFormat.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <optional>
#include <utility>

namespace nimbrel
{

namespace
{

const QString kFeedFileName = QStringLiteral("nimbrel.ini");
const QString kDeviceFileName = QStringLiteral("device.ini");

QString usedKey(int slot)
{
    return QStringLiteral("V%1USED").arg(slot);
}

QString nameKey(int slot)
{
    return QStringLiteral("V%1NAME").arg(slot);
}

// How the operator knows the slot: the rows of Variable setup, counted from 1.
QString slotNameLabel(int slot)
{
    return QStringLiteral("Variable %1 name").arg(slot + 1);
}

QString slotUsedLabel(int slot)
{
    return QStringLiteral("Variable %1 use").arg(slot + 1);
}

QString problemText(ValueProblem problem)
{
    switch (problem) {
    case ValueProblem::None:
        break;
    case ValueProblem::LeadingQuote:
        return QStringLiteral("begins with a double quote");
    case ValueProblem::QuoteAndComma:
        return QStringLiteral("holds both a comma and a double quote");
    case ValueProblem::QuoteAndLineEnd:
        return QStringLiteral("holds both a line break and a double quote");
    }
    return {};
}

// Builds a file's text line by line; the first value that cannot be written stops it.
class FileText
{
public:
    void text(const QString &value, const QString &key, const QString &label)
    {
        if (!m_refusedLabel.isEmpty())
            return;
        const ValueProblem problem = settingsValueProblem(value);
        if (problem != ValueProblem::None) {
            m_refusedLabel = label;
            m_refusal = label + QLatin1Char(' ') + problemText(problem);
            return;
        }
        m_text += settingsTextLine(value, key);
    }
    void number(int value, const QString &key) { m_text += settingsNumberLine(value, key); }
    void unset(const QString &key) { m_text += settingsUnsetLine(key); }
    void optionalText(const std::optional<QString> &value, const QString &key, const QString &label)
    {
        if (value)
            text(*value, key, label);
        else
            unset(key);
    }

    bool refused() const { return !m_refusedLabel.isEmpty(); }
    QString refusal() const { return m_refusal; }
    QByteArray bytes() const { return fs::toCodePage(m_text); }

private:
    QString m_text;
    QString m_refusedLabel;
    QString m_refusal;
};

// The last value of every key of a file's table; later pairs win, other keys are skipped.
QHash<QString, QString> lastValues(const SettingsFields &fields, const QStringList &keys)
{
    QHash<QString, QString> values;
    for (const SettingsPair &pair : fields.pairs) {
        if (keys.contains(pair.key))
            values.insert(pair.key, pair.value);
    }
    return values;
}

QStringList feedKeys()
{
    QStringList keys{QStringLiteral("MEMBER"), QStringLiteral("FEEDUSER"),
                     QStringLiteral("FEEDPASSWORD")};
    for (int i = 0; i < kSlotCount; ++i)
        keys << usedKey(i) << nameKey(i);
    return keys;
}

struct TextKey {
    Setting setting;
    const char *key;
};

// The device file's text lines, in file order.
const TextKey kDeviceTextKeys[] = {
    {Setting::ComPort, "PORT"},    {Setting::PortSpeed, "SPEED"}, {Setting::Interval, "INTERVAL"},
    {Setting::TimeOut, "TIMEOUT"}, {Setting::Trigger, "TRIGGER"},
};

QStringList deviceKeys()
{
    QStringList keys;
    for (const TextKey &k : kDeviceTextKeys)
        keys << QLatin1String(k.key);
    keys << QStringLiteral("DELIMIT") << QStringLiteral("ENDDATA") << QStringLiteral("ENDCODE");
    return keys;
}

// The code of the box's first character in the code page; unset for an empty box.
std::optional<int> firstCharacterCode(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return static_cast<unsigned char>(fs::toCodePage(text.left(1)).at(0));
}

// The character whose code is the value: true with the text for the box, false when the
// value is not a code. An empty value gives an empty box.
bool characterFromCode(const QString &value, QString *box)
{
    if (value.isEmpty()) {
        box->clear();
        return true;
    }
    int code = 0;
    if (!parseWholeNumber(value, &code) || code < 0 || code > 255)
        return false;
    *box = fs::fromCodePage(QByteArray(1, static_cast<char>(code)));
    return true;
}

// Control bytes other than tab and the line ends: a file of random bytes, or one that
// is not a settings file at all, whose fields may still pair up by chance.
bool holdsControlBytes(const QByteArray &data)
{
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F)
            return true;
    }
    return false;
}

} // namespace

SettingsFiles::SettingsFiles(SettingsAccess &settings, VariableSlots &slotTable,
                             CredentialStore &store, GatewayView &view, const QString &directory,
                             QObject *parent)
    : QObject(parent), m_settings(settings), m_slotTable(slotTable), m_store(store), m_view(view),
      m_directory(directory)
{
    connect(&m_store, &CredentialStore::readFinished, this, &SettingsFiles::onReadFinished);
    connect(&m_store, &CredentialStore::writeFinished, this, &SettingsFiles::onWriteFinished);
}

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

QString SettingsFiles::feedFilePath() const
{
    return QDir(m_directory).filePath(kFeedFileName);
}

QString SettingsFiles::deviceFilePath() const
{
    return QDir(m_directory).filePath(kDeviceFileName);
}

void SettingsFiles::readStoredPassword(int timeoutMs)
{
    QString text;
    QString reason;
    const auto status = m_store.readBlocking(storeService(), storeKey(), timeoutMs, &text, &reason);
    setStoredPassword(status, text, reason);
}

void SettingsFiles::setStoredPassword(CredentialStore::ReadStatus status, const QString &text,
                                      const QString &reason)
{
    m_storeAnswerGiven = true;
    takeStoreAnswer(status, text, reason);
}

void SettingsFiles::feedPasswordEdited()
{
    m_passwordTyped = true;
}

bool SettingsFiles::passwordKnown() const
{
    return m_passwordTyped || m_passwordFromFile || m_passwordFromStore;
}

// The start-up answer, or a later one after the start-up read gave up waiting.
void SettingsFiles::takeStoreAnswer(CredentialStore::ReadStatus status, const QString &text,
                                    const QString &reason)
{
    const QString entry = storeService() + QLatin1Char('/') + storeKey();
    const bool late = m_feedLoaded;
    m_storeStatus = status;
    m_storeReason = reason;
    // Kept only until the load puts it in the box.
    m_storeText = late ? QString() : text;
    if (!late || passwordKnown() || status == CredentialStore::ReadStatus::Failed)
        return;
    // The answer arrived after the load: it fills the box unless the box already has a
    // password of its own.
    m_passwordFromStore = true;
    if (status == CredentialStore::ReadStatus::Found) {
        m_settings.setSetting(Setting::FeedPassword, text);
        m_view.debugMessage(QStringLiteral("Feed password read from the credential store entry ") +
                            entry + QStringLiteral(" after start-up"));
        if (m_passwordNotReadShown)
            m_view.setStatus(QStringLiteral("Feed password read from the credential store"));
    }
}

void SettingsFiles::onReadFinished(CredentialStore::ReadStatus status, const QString &text,
                                   const QString &reason)
{
    // Before the start-up answer is given, this is that answer arriving inside the
    // start-up read; setStoredPassword follows with it.
    if (!m_storeAnswerGiven || m_storeStatus != CredentialStore::ReadStatus::Failed)
        return;
    takeStoreAnswer(status, text, reason);
}

void SettingsFiles::reportLoadProblem(const QString &status, const QString &detail)
{
    m_loadReports << status;
    m_view.setStatus(m_loadReports.join(QStringLiteral("; ")));
    m_view.debugMessage(detail);
}

void SettingsFiles::reportDamage(const QString &path, const QStringList &problems)
{
    if (problems.isEmpty())
        return;
    const QString name = QFileInfo(path).fileName();
    const QString list = problems.join(QStringLiteral("; "));
    reportLoadProblem(name + QStringLiteral(" is damaged: ") + list,
                      name + QStringLiteral(" is damaged: ") + list +
                          QStringLiteral(". What could be read from ") + path +
                          QStringLiteral(" was taken; the rest was ignored."));
}

void SettingsFiles::reportRefusal(const QString &statusPrefix, const QString &fileName,
                                  const QString &path, const QString &refusal)
{
    const QString status = statusPrefix + refusal;
    m_view.setStatus(status);
    m_view.debugMessage(status + QStringLiteral(". ") + fileName +
                        QStringLiteral(" cannot hold a text that begins with a double quote, or "
                                       "one that holds a double quote with a comma or a line "
                                       "break; ") +
                        path + QStringLiteral(" was left as it was."));
}

bool SettingsFiles::readSettingsFile(const QString &path, SettingsFields *fields,
                                     QStringList *problems)
{
    const QString name = QFileInfo(path).fileName();
    // A first run has no files yet: nothing to report but a line in the log.
    if (!QFileInfo::exists(path)) {
        m_view.debugMessage(name + QStringLiteral(" not found at ") + path +
                            QStringLiteral("; its settings keep their start-up texts"));
        return false;
    }
    QByteArray data;
    QString reason;
    if (!fs::readFile(path, &data, &reason)) {
        reportLoadProblem(name + QStringLiteral(" not read: ") + reason,
                          name + QStringLiteral(" not read: cannot read ") + path +
                              QStringLiteral(": ") + reason +
                              QStringLiteral("; its settings keep their start-up texts"));
        return false;
    }
    *fields = readSettingsFields(fs::fromCodePage(data));
    if (holdsControlBytes(data))
        *problems << QStringLiteral("it holds bytes that are not text");
    return true;
}

void SettingsFiles::loadFeed()
{
    m_feedLoaded = true;
    SettingsFields fields;
    bool passwordPair = false;
    QStringList problems;
    if (readSettingsFile(feedFilePath(), &fields, &problems)) {
        const QHash<QString, QString> values = lastValues(fields, feedKeys());
        const auto apply = [&](const char *key, Setting setting) {
            const auto it = values.find(QLatin1String(key));
            if (it != values.end())
                m_settings.setSetting(setting, *it);
        };
        apply("MEMBER", Setting::MemberSignIn);
        apply("FEEDUSER", Setting::FeedPath);
        const auto password = values.find(QStringLiteral("FEEDPASSWORD"));
        if (password != values.end()) {
            // An empty value counts as read: the box empties and the store's answer is
            // not used.
            passwordPair = true;
            m_passwordFromFile = true;
            m_settings.setSetting(Setting::FeedPassword, *password);
        }
        for (int i = 0; i < kSlotCount; ++i) {
            VarSlot &slot = m_slotTable[i];
            const auto used = values.find(usedKey(i));
            if (used != values.end()) {
                slot.varUsed = VarFlag::fromText(*used);
                // Kept as its text, which no reader takes for "enabled".
                if (slot.varUsed.kind == VarFlag::Kind::Text)
                    problems << usedKey(i) + QStringLiteral(" is not a number");
            }
            const auto name = values.find(nameKey(i));
            if (name != values.end())
                slot.varName = name->isEmpty() ? std::nullopt : std::optional<QString>(*name);
        }
        if (fields.keylessValue)
            problems << QStringLiteral("its last value has no key");
        reportDamage(feedFilePath(), problems);
    }

    const QString storedText = std::exchange(m_storeText, QString());
    if (passwordPair)
        return;
    const QString entry = storeService() + QLatin1Char('/') + storeKey();
    if (!m_storeAnswerGiven) {
        m_storeStatus = CredentialStore::ReadStatus::Failed;
        m_storeReason = QStringLiteral("the credential store was not asked");
    }
    switch (m_storeStatus) {
    case CredentialStore::ReadStatus::Found:
        m_passwordFromStore = true;
        m_settings.setSetting(Setting::FeedPassword, storedText);
        break;
    case CredentialStore::ReadStatus::NotFound:
        m_passwordFromStore = true;
        m_view.debugMessage(QStringLiteral("The credential store has no entry ") + entry);
        break;
    case CredentialStore::ReadStatus::Failed:
        m_passwordNotReadShown = true;
        reportLoadProblem(QStringLiteral("Feed password not read: ") + m_storeReason,
                          QStringLiteral("Feed password not read from the credential store "
                                         "entry ") +
                              entry + QStringLiteral(": ") + m_storeReason +
                              QStringLiteral(". The Feed password box keeps its text, and a "
                                             "save does not replace the stored password "
                                             "until one is typed."));
        break;
    }
}

void SettingsFiles::loaddev()
{
    SettingsFields fields;
    QStringList problems;
    if (!readSettingsFile(deviceFilePath(), &fields, &problems))
        return;
    const QHash<QString, QString> values = lastValues(fields, deviceKeys());
    for (const TextKey &k : kDeviceTextKeys) {
        const auto it = values.find(QLatin1String(k.key));
        if (it != values.end())
            m_settings.setSetting(k.setting, *it);
    }
    const auto applyCode = [&](const QString &key, Setting setting) {
        const auto it = values.find(key);
        if (it == values.end())
            return;
        QString box;
        if (characterFromCode(*it, &box))
            m_settings.setSetting(setting, box);
        else
            problems << key + QStringLiteral(" is not a character code from 0 to 255");
    };
    applyCode(QStringLiteral("DELIMIT"), Setting::Delimiter);
    // ENDCODE keeps the box's text as typed; ENDDATA keeps only its first character, and
    // counts only in files written without ENDCODE.
    const auto endCode = values.find(QStringLiteral("ENDCODE"));
    if (endCode != values.end())
        m_settings.setSetting(Setting::EndOfData, *endCode);
    else
        applyCode(QStringLiteral("ENDDATA"), Setting::EndOfData);
    if (fields.keylessValue)
        problems << QStringLiteral("its last value has no key");
    reportDamage(deviceFilePath(), problems);
}

void SettingsFiles::saveFeed()
{
    const QString path = feedFilePath();
    FileText file;
    file.text(m_settings.setting(Setting::MemberSignIn), QStringLiteral("MEMBER"),
              settingLabel(Setting::MemberSignIn));
    file.text(m_settings.setting(Setting::FeedPath), QStringLiteral("FEEDUSER"),
              settingLabel(Setting::FeedPath));
    for (int i = 0; i < kSlotCount; ++i) {
        const VarSlot &slot = m_slotTable[i];
        switch (slot.varUsed.kind) {
        case VarFlag::Kind::Unset:
            file.unset(usedKey(i));
            break;
        case VarFlag::Kind::Number:
            file.number(slot.varUsed.number, usedKey(i));
            break;
        case VarFlag::Kind::Text:
            file.text(slot.varUsed.text, usedKey(i), slotUsedLabel(i));
            break;
        }
        file.optionalText(slot.varName, nameKey(i), slotNameLabel(i));
    }
    if (file.refused()) {
        // Nothing is written, the password included: the operator corrects the box and
        // saves again.
        reportRefusal(QStringLiteral("Feed settings not saved: "), kFeedFileName, path,
                      file.refusal());
        m_feedFailureShown = true;
        return;
    }

    QStringList failures;
    QString reason;
    m_feedFileFailure.clear();
    if (fs::writeFileAtomic(path, file.bytes(), &reason)) {
        m_view.debugMessage(QStringLiteral("Feed settings saved to ") + path);
    } else {
        m_feedFileFailure = QStringLiteral("Feed settings not saved: ") + reason;
        failures << m_feedFileFailure;
        m_view.debugMessage(QStringLiteral("Feed settings not saved: cannot write ") + path +
                            QStringLiteral(": ") + reason +
                            QStringLiteral(". The old file, if any, was left as it was."));
    }

    // The file never holds the password, and the store gets only a password that was
    // read or typed, never a start-up text over a password the store may still hold.
    const QString entry = storeService() + QLatin1Char('/') + storeKey();
    if (passwordKnown()) {
        ++m_pendingWrites;
        m_store.write(storeService(), storeKey(), m_settings.setting(Setting::FeedPassword));
    } else {
        failures << QStringLiteral("Feed password not stored: the stored password could not "
                                   "be read at start-up; type it again to replace it");
        m_view.debugMessage(QStringLiteral("Feed password not stored: the credential store "
                                           "entry ") +
                            entry + QStringLiteral(" could not be read at start-up (") +
                            m_storeReason +
                            QStringLiteral("), so the Feed password box may not hold the "
                                           "stored password. Type the password in the Feed "
                                           "password box and save again."));
    }

    if (!failures.isEmpty()) {
        m_view.setStatus(failures.join(QStringLiteral("; ")));
        m_feedFailureShown = true;
    } else if (m_feedFailureShown) {
        // So that the text of an earlier failed save does not stay on.
        m_view.setStatus(QStringLiteral("Feed settings saved"));
        m_feedFailureShown = false;
    }
}

void SettingsFiles::onWriteFinished(bool ok, const QString &reason)
{
    if (m_pendingWrites == 0)
        return; // not a write of ours
    --m_pendingWrites;
    const QString entry = storeService() + QLatin1Char('/') + storeKey();
    if (ok) {
        // A password taken from an old file is now where it belongs.
        m_passwordFromFile = false;
        m_passwordFromStore = true;
        m_view.debugMessage(QStringLiteral("Feed password stored in the credential store entry ") +
                            entry);
        return;
    }
    const QString failure = QStringLiteral("Feed password not stored: ") + reason;
    m_view.setStatus(
        m_feedFileFailure.isEmpty() ? failure : m_feedFileFailure + QStringLiteral("; ") + failure);
    m_view.debugMessage(failure + QStringLiteral(". It was not written anywhere else; the Feed "
                                                 "password box keeps it until the program "
                                                 "ends."));
    m_feedFailureShown = true;
}

void SettingsFiles::savedev()
{
    const QString path = deviceFilePath();
    FileText file;
    for (const TextKey &k : kDeviceTextKeys)
        file.text(m_settings.setting(k.setting), QLatin1String(k.key), settingLabel(k.setting));
    const QString delimiter = m_settings.setting(Setting::Delimiter);
    const QString endOfData = m_settings.setting(Setting::EndOfData);
    // An empty box has no first character: its line carries an empty value.
    const auto codeLine = [&](const QString &box, const QString &key) {
        if (const auto code = firstCharacterCode(box))
            file.number(*code, key);
        else
            file.unset(key);
    };
    codeLine(delimiter, QStringLiteral("DELIMIT"));
    codeLine(endOfData, QStringLiteral("ENDDATA"));
    file.text(endOfData, QStringLiteral("ENDCODE"), settingLabel(Setting::EndOfData));

    if (file.refused()) {
        reportRefusal(QStringLiteral("Device settings not saved: "), kDeviceFileName, path,
                      file.refusal());
        m_deviceFailureShown = true;
        return;
    }
    QString reason;
    if (!fs::writeFileAtomic(path, file.bytes(), &reason)) {
        m_view.setStatus(QStringLiteral("Device settings not saved: ") + reason);
        m_view.debugMessage(QStringLiteral("Device settings not saved: cannot write ") + path +
                            QStringLiteral(": ") + reason +
                            QStringLiteral(". The old file, if any, was left as it was."));
        m_deviceFailureShown = true;
        return;
    }
    m_view.debugMessage(QStringLiteral("Device settings saved to ") + path);
    if (m_deviceFailureShown) {
        m_view.setStatus(QStringLiteral("Device settings saved"));
        m_deviceFailureShown = false;
    }
}

} // namespace nimbrel
