#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <span>

namespace nimbrel
{

inline constexpr int kMaxTableKeys = 16;

// A key of a file's table: upper-case ASCII, at most 16 characters, with its bytes packed
// into two words so that the reader matches a key in one comparison.
struct SettingsKey {
    constexpr explicit SettingsKey(const char *text) : name(text)
    {
        for (qsizetype i = 0; i < name.size() && i < 16; ++i)
            packed[i / 8] |= quint64(static_cast<unsigned char>(text[i])) << (8 * (i % 8));
    }
    QLatin1StringView name;
    quint64 packed[2] = {0, 0}; // the bytes in order, from the low end, zero after the end
};

// A file's table of keys, hashed into slots so that the reader finds a key with one
// comparison. The multiplier is searched for when the table is made (at compile time),
// until no two keys share a slot.
class SettingsKeyTable
{
public:
    static constexpr int kSlotBits = 6;

    template <std::size_t N>
    constexpr explicit SettingsKeyTable(const SettingsKey (&keys)[N]) : m_keys(keys)
    {
        static_assert(N <= kMaxTableKeys && N < (1 << kSlotBits) / 2,
                      "a sparse table finds its multiplier fast");
        for (m_multiplier = 0x9E3779B97F4A7C15ULL;; m_multiplier += 0x2545F4914F6CDD1EULL) {
            m_slots.fill(-1);
            bool clash = false;
            for (std::size_t i = 0; i < N && !clash; ++i) {
                signed char &slot = m_slots[slotOf(keys[i].packed)];
                clash = slot >= 0;
                slot = static_cast<signed char>(i);
            }
            if (!clash)
                break;
        }
    }

    std::span<const SettingsKey> keys() const { return m_keys; }
    // The index of the key whose packed bytes these are, -1 for none.
    int find(const quint64 packed[2], qsizetype size) const
    {
        const int i = m_slots[slotOf(packed)];
        if (i < 0)
            return -1;
        const SettingsKey &key = m_keys.data()[i];
        // The size too: a NUL byte packs as the padding does.
        const bool same =
            key.packed[0] == packed[0] && key.packed[1] == packed[1] && key.name.size() == size;
        return same ? i : -1;
    }

private:
    constexpr int slotOf(const quint64 packed[2]) const
    {
        const quint64 mixed = packed[0] ^ (packed[1] * 0xFF51AFD7ED558CCDULL);
        return int((mixed * m_multiplier) >> (64 - kSlotBits));
    }

    std::span<const SettingsKey> m_keys;
    quint64 m_multiplier = 0;
    std::array<signed char, 1 << kSlotBits> m_slots{};
};

} // namespace nimbrel
