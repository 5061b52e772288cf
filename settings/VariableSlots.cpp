#include "settings/VariableSlots.h"

#include <QRegularExpression>

namespace nimbrel
{

VarFlag VarFlag::fromText(const QString &text)
{
    if (text.isEmpty())
        return {};
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]{1,9}$"));
    if (whole.match(text).hasMatch())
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
