#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <cstddef>
#include <span>

namespace nimbrel
{

inline constexpr int kMaxTableKeys = 16;

// A key of a file's table, in upper case.
struct SettingsKey {
    constexpr explicit SettingsKey(const char *text) : name(text) {}
    QLatin1StringView name;
};

// A file's table of keys. A file names a key in any case.
class SettingsKeyTable
{
public:
    template <std::size_t N>
    constexpr explicit SettingsKeyTable(const SettingsKey (&keys)[N]) : m_keys(keys)
    {
        static_assert(N <= kMaxTableKeys);
    }

    std::span<const SettingsKey> keys() const { return m_keys; }

    // The index of the key that text (the file's bytes, Latin-1) names; -1 for none.
    int indexOf(QByteArrayView text) const
    {
        // Upper-cased as a whole text: a sharp s becomes SS, as it always has.
        const QString upper = QString::fromLatin1(text).toUpper();
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            if (m_keys[i].name == upper)
                return int(i);
        }
        return -1;
    }

private:
    std::span<const SettingsKey> m_keys;
};

} // namespace nimbrel
