#pragma once

#include "settings/SettingsEvents.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace nimbrel
{

// What a save would write: the file's bytes, or the value that stops it.
struct SettingsBytes {
    QByteArray bytes; // empty when refused
    std::optional<SaveRefusal> refusal;
};

// Builds a settings file's text line by line; the first value that cannot be written
// stops it, so that a refused save writes nothing.
class SettingsFileText
{
public:
    // Room for a whole file of usual values, so that it is allocated once.
    SettingsFileText() { m_text.reserve(256); }

    // quoted: written in double quotes, blanks at its ends included.
    void text(const QString &value, QLatin1StringView key, const SettingsValue &what,
              bool quoted = false);
    void optionalText(const std::optional<QString> &value, QLatin1StringView key,
                      const SettingsValue &what);
    void number(int value, QLatin1StringView key);
    void unset(QLatin1StringView key);
    // The code of the box's first character, in the number form; an empty box has no first
    // character and writes an unset value.
    void characterCode(const QString &box, QLatin1StringView key, const SettingsValue &what);

    SettingsBytes result() const;

private:
    void refuse(const SettingsValue &what, ValueProblem problem, char32_t character = 0);

    QString m_text;
    std::optional<SaveRefusal> m_refusal;
};

} // namespace nimbrel
