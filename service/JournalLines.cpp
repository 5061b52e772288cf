#include "service/JournalLines.h"

#include "gateway/PacketLog.h"

#include <QStringList>

namespace nimbrel
{

QString readingGivenUpText(const Reading &reading, DropCause cause)
{
    QString why;
    switch (cause) {
    case DropCause::Refused:
        why = QStringLiteral("the service did not take it");
        break;
    case DropCause::Replaced:
        why = QStringLiteral("a newer reading took its place");
        break;
    case DropCause::Stopped:
        why = QStringLiteral("the gateway stopped before it was accepted");
        break;
    }
    QStringList values;
    for (qsizetype i = 0; i < reading.values.size(); ++i)
        values << reading.names.value(i) + QLatin1Char('=') + reading.values.at(i);
    return QStringLiteral("Reading of %1 given up, %2: %3")
        .arg(isoTimestamp(reading.receivedAt), why, values.join(QLatin1Char(' ')));
}

QString readingPostedText(const Reading &reading, const LastOutcome &outcome,
                          const VariableSlots &slotTable)
{
    QStringList words = {QStringLiteral("Posted"), isoTimestamp(reading.receivedAt)};
    for (qsizetype i = 0; i < reading.values.size() && i < qsizetype(slotTable.size()); ++i) {
        if (slotTable[size_t(i)].varUsed.enabled())
            words << reading.names.value(i) + QLatin1Char('=') + reading.values.at(i);
    }
    QString status = QString::number(outcome.statusCode);
    if (!outcome.reasonPhrase.isEmpty())
        status += QLatin1Char(' ') + outcome.reasonPhrase;
    return words.join(QLatin1Char(' ')) + QStringLiteral(": ") + status;
}

} // namespace nimbrel
