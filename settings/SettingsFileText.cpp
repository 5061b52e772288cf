/*
 * Collects a settings file's lines in m_text and turns them into bytes at the end. The value
 * methods check first and append after; the first value that fails is kept in m_refusal, and
 * result then gives that refusal in place of bytes.
 */
#include "settings/SettingsFileText.h"

#include "settings/SettingsFormat.h"

namespace nimbrel
{

void SettingsFileText::refuse(const SettingsValue &what, ValueProblem problem, char32_t character)
{
    // Keeps the first refusal, so the one reported is the first in file order.
    if (!m_refusal)
        m_refusal = SaveRefusal{what, problem, character};
}

void SettingsFileText::text(const QString &value, QLatin1StringView key, const SettingsValue &what,
                            bool quoted)
{
    // Later texts are neither checked nor added. Lines that number and unset still append do no
    // harm, as result drops the text.
    if (m_refusal)
        return;
    const ValueProblem problem = settingsValueProblem(value);
    if (problem != ValueProblem::None) {
        refuse(what, problem, firstCharacterOutsideCodePage(value).value_or(0));
        return;
    }
    appendSettingsTextLine(m_text, value, key, quoted);
}

void SettingsFileText::optionalText(const std::optional<QString> &value, QLatin1StringView key,
                                    const SettingsValue &what)
{
    if (value)
        text(*value, key, what);
    else
        unset(key);
}

void SettingsFileText::number(int value, QLatin1StringView key)
{
    appendSettingsNumberLine(m_text, value, key);
}

void SettingsFileText::unset(QLatin1StringView key)
{
    appendSettingsUnsetLine(m_text, key);
}

void SettingsFileText::characterCode(const QString &box, QLatin1StringView key,
                                     const SettingsValue &what)
{
    if (box.isEmpty()) {
        unset(key);
        return;
    }
    // Only the first character is written, so only it has to fit the code page.
    const QChar first = box.at(0);
    if (first.unicode() > 0xFF) {
        // A character above U+FFFF takes two QChars; U+1F600 is D83D and DE00. Both are joined so
        // that the refusal names the whole character, while a lone half is reported as it stands.
        const bool pair = first.isHighSurrogate() && box.size() > 1 && box.at(1).isLowSurrogate();
        refuse(what, ValueProblem::NotInCodePage,
               pair ? QChar::surrogateToUcs4(first, box.at(1)) : char32_t(first.unicode()));
        return;
    }
    // A box holding "A" writes 65, and one holding a single space writes 32.
    number(first.unicode(), key);
}

SettingsBytes SettingsFileText::result() const
{
    if (m_refusal)
        return {QByteArray(), m_refusal};
    // Every character was checked to fit the code page, whose bytes are Latin-1's.
    return {m_text.toLatin1(), std::nullopt};
}

} // namespace nimbrel
