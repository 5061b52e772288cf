/*
 * Turns the signals of a settings object into two growing lists of text that a test can inspect.
 * After watch(), diagnostic lines go to one list, while load problems, failed saves and some
 * successes are worded by the shared text functions and go to the other. Each list keeps its own
 * arrival order, so the order between a diagnostic line and a status is not recorded.
 */
#pragma once

#include "settings/SettingsFiles.h"
#include "settings/SettingsWording.h"

#include <QStringList>

#include <algorithm>

namespace nimbrel::test
{

// What the status area and the diagnostic log show of one SettingsFiles, worded as the
// front ends word it.
class SettingsRecorder
{
public:
    QStringList messages; // every diagnostic line, oldest first
    QStringList statuses; // every status text, oldest first

    // The connections capture this and have no context object, so they last until files is
    // destroyed: the recorder must outlive it and stay at the same address. A second call for the
    // same object would record its texts twice.
    void watch(SettingsFiles &files)
    {
        QObject::connect(&files, &SettingsFiles::debugMessage,
                         [this](const QString &info) { messages << info; });
        QObject::connect(&files, &SettingsFiles::loadProblem,
                         [this](const LoadProblem &problem, const QList<LoadProblem> &earlier) {
                             statuses << loadProblemText(problem, earlier);
                         });
        QObject::connect(&files, &SettingsFiles::passwordReadLate, [this](bool afterNotRead) {
            if (afterNotRead)
                statuses << passwordReadLateText();
        });
        // A save without cleared set leaves no status.
        QObject::connect(&files, &SettingsFiles::saved, [this](SettingsFile file, bool cleared) {
            if (cleared)
                statuses << savedText(file);
        });
        QObject::connect(&files, &SettingsFiles::notSaved,
                         [this](SettingsFile file, const SaveFailure &failure) {
                             statuses << notSavedText(file, failure);
                         });
        QObject::connect(&files, &SettingsFiles::passwordNotStored,
                         [this](const PasswordNotStored &failure) {
                             statuses << passwordNotStoredText(failure);
                         });
    }

    QString status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    bool logged(const QString &prefix) const
    {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const QString &m) { return m.startsWith(prefix); });
    }
};

} // namespace nimbrel::test
