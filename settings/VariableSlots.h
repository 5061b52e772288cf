#pragma once

#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// A slot's enabled flag: unset, a number (from the dialog, or a file value that reads as
// a whole number), or other text from a hand-edited file.
struct VarFlag {
    enum class Kind { Unset, Number, Text };
    Kind kind = Kind::Unset;
    int number = 0;
    QString text;

    static VarFlag fromNumber(int n) { return {Kind::Number, n, {}}; }
    // A whole number in decimal becomes a Number; other text stays Text; empty is Unset.
    static VarFlag fromText(const QString &text);
    // Only the number 1 enables a slot; text that is not a number never does.
    bool enabled() const { return kind == Kind::Number && number == 1; }
    // The dialog's check box: the number, 0 when unset or not a number.
    int asInt16() const;
};

struct VarSlot {
    VarFlag varUsed;
    std::optional<QString> varName; // unset reads as empty text
};

inline constexpr int kSlotCount = 5;
using VariableSlots = std::array<VarSlot, kSlotCount>;

// The enabled slots' names in slot order, each followed by ", ".
QString variableSummary(const VariableSlots &slotTable);

} // namespace nimbrel
