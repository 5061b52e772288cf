/*
 * Turns the facts of loads and saves into status texts by joining short phrases: a file's name, a
 * value's label and what is wrong with it. The longer texts are built from the shorter ones, so a
 * phrase changed in one function changes in each text that includes it. The functions keep no
 * state, and the switches give an empty text for a kind they have no words for.
 */
#include "settings/SettingsWording.h"

#include <QStringList>

namespace nimbrel
{

namespace
{

// Gives the second half of a sentence whose subject, the value's label, saveRefusalText puts in
// front. None has no words and gives an empty text.
QString problemText(const SaveRefusal &refusal)
{
    switch (refusal.problem) {
    case ValueProblem::None:
        break;
    case ValueProblem::LeadingQuote:
        return QStringLiteral("begins with a double quote");
    case ValueProblem::QuoteAndComma:
        return QStringLiteral("holds both a comma and a double quote");
    case ValueProblem::QuoteAndLineEnd:
        return QStringLiteral("holds both a line break and a double quote");
    case ValueProblem::NotInCodePage:
        // The character is read for this problem alone. It is a whole code point: one above U+FFFF
        // becomes two QChars, which a single QChar could not hold.
        return QStringLiteral("holds a character the settings file cannot hold: ") +
               QString::fromUcs4(&refusal.character, 1);
    case ValueProblem::ControlCharacter:
        return QStringLiteral("holds a control character");
    }
    return {};
}

QString fileSettings(SettingsFile file)
{
    return file == SettingsFile::Feed ? QStringLiteral("Feed settings")
                                      : QStringLiteral("Device settings");
}

} // namespace

QString settingsValueLabel(const SettingsValue &value)
{
    // The slots as the rows of Variable setup, counted from 1.
    switch (value.kind) {
    case SettingsValue::Kind::Setting:
        return settingLabel(value.setting);
    case SettingsValue::Kind::SlotUse:
        return QStringLiteral("Variable %1 use").arg(value.slot + 1);
    case SettingsValue::Kind::SlotName:
        return QStringLiteral("Variable %1 name").arg(value.slot + 1);
    }
    return {};
}

QString saveRefusalText(const SaveRefusal &refusal)
{
    return settingsValueLabel(refusal.value) + QLatin1Char(' ') + problemText(refusal);
}

QString fileDamageText(const FileDamage &damage)
{
    switch (damage.kind) {
    case FileDamage::Kind::NotText:
        return QStringLiteral("it holds bytes that are not text");
    case FileDamage::Kind::ControlCharacter:
        return damage.key + QStringLiteral(" holds a control character");
    case FileDamage::Kind::NotANumber:
        return damage.key + QStringLiteral(" is not a number");
    case FileDamage::Kind::NotACharacterCode:
        return damage.key + QStringLiteral(" is not a character code from 0 to 255");
    case FileDamage::Kind::KeylessValue:
        return QStringLiteral("its last value has no key");
    }
    return {};
}

QString loadProblemText(const LoadProblem &problem)
{
    switch (problem.kind) {
    case LoadProblem::Kind::NotRead:
        return settingsFileName(problem.file) + QStringLiteral(" not read: ") + problem.reason;
    // The braces end the life of list here; without them the next case label would jump past its
    // initialisation, which C++ does not allow.
    case LoadProblem::Kind::Damaged: {
        QStringList list;
        for (const FileDamage &d : problem.damage)
            list << fileDamageText(d);
        // Two damages in device.ini read "device.ini is damaged: V0USED is not a number; its last
        // value has no key".
        return settingsFileName(problem.file) + QStringLiteral(" is damaged: ") +
               list.join(QStringLiteral("; "));
    }
    case LoadProblem::Kind::PasswordNotRead:
        return QStringLiteral("Feed password not read: ") + problem.reason;
    }
    return {};
}

QString loadProblemText(const LoadProblem &problem, const QList<LoadProblem> &earlier)
{
    QStringList texts;
    // The earlier problems go first, so the text keeps the order in which they were reported.
    for (const LoadProblem &p : earlier)
        texts << loadProblemText(p);
    texts << loadProblemText(problem);
    return texts.join(QStringLiteral("; "));
}

QString fileNotFoundText(SettingsFile file, const QString &path)
{
    return settingsFileName(file) + QStringLiteral(" not found at ") + path +
           QStringLiteral("; its settings keep their start-up texts");
}

QString passwordReadLateText()
{
    return QStringLiteral("Feed password read from the credential store");
}

QString savedText(SettingsFile file)
{
    return fileSettings(file) + QStringLiteral(" saved");
}

QString notSavedText(SettingsFile file, const SaveFailure &failure)
{
    // The refusal is read for the Refused kind alone; for another kind the words come from reason.
    QString text = fileSettings(file) + QStringLiteral(" not saved: ") +
                   (failure.kind == SaveFailure::Kind::Refused ? saveRefusalText(failure.refusal)
                                                               : failure.reason);
    // Both failures of one save go into one text. A password failure that itself had a
    // feedFileReason would say the file's failure twice.
    if (failure.password)
        text += QStringLiteral("; ") + passwordNotStoredText(*failure.password);
    return text;
}

QString passwordNotStoredText(const PasswordNotStored &failure)
{
    QString text;
    // When the file failed in the same save, its failure leads, so that the password's does not
    // hide it.
    if (failure.feedFileReason)
        text = QStringLiteral("Feed settings not saved: ") + *failure.feedFileReason +
               QStringLiteral("; ");
    text += QStringLiteral("Feed password not stored: ");
    // This kind has fixed words that tell the operator the way out; reason is not used for it.
    if (failure.kind == PasswordNotStored::Kind::NotReadAtStartUp)
        return text + QStringLiteral("the stored password could not be read at start-up; type "
                                     "it again to replace it");
    return text + failure.reason;
}

} // namespace nimbrel
