#include "settings/VariableSlots.h"

#include "settings/SettingValues.h"

#include <algorithm>

namespace nimbrel
{

VarFlag VarFlag::fromText(const QString &text)
{
    if (text.isEmpty())
        return {};
    // An optional sign and one to nine digits, so that it fits an int; a line feed may end
    // it, as a quoted value may hold one.
    QStringView rest(text);
    if (rest.endsWith(QLatin1Char('\n')))
        rest.chop(1);
    if (rest.startsWith(QLatin1Char('+')) || rest.startsWith(QLatin1Char('-')))
        rest = rest.mid(1);
    if (!rest.isEmpty() && rest.size() <= 9 && allDigits(rest))
        return fromNumber(text.toInt());
    return {Kind::Text, 0, text};
}

int VarFlag::asInt16() const
{
    if (kind != Kind::Number || number < -32768 || number > 32767)
        return 0;
    return number;
}

QString variableSummary(const VariableSlots &slotTable)
{
    QString summary;
    for (const VarSlot &slot : slotTable) {
        if (slot.varUsed.enabled())
            summary += slot.varName.value_or(QString()) + QStringLiteral(", ");
    }
    return summary;
}

} // namespace nimbrel
