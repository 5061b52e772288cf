/*
 * Builds the two journal lines about a reading's fate, each from its arguments alone. A reading
 * given up shows every value it holds; a posted one shows only the values whose slot is enabled,
 * then the outcome's status code and phrase.
 */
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
    // value(i) gives an empty name past the end of names, so a value without a name still shows,
    // as =27.8.
    for (qsizetype i = 0; i < reading.values.size(); ++i)
        values << reading.names.value(i) + QLatin1Char('=') + reading.values.at(i);
    // One arg() call fills all three places in a single pass, so a %1 inside a value is left
    // alone.
    return QStringLiteral("Reading of %1 given up, %2: %3")
        .arg(isoTimestamp(reading.receivedAt), why, values.join(QLatin1Char(' ')));
}

QString readingPostedText(const Reading &reading, const LastOutcome &outcome,
                          const VariableSlots &slotTable)
{
    // Appended in place: a line for every packet.
    QString line = QStringLiteral("Posted ") + isoTimestamp(reading.receivedAt);
    line.reserve(line.size() + 16 * reading.values.size() + 16 + outcome.reasonPhrase.size());
    // Values and slots pair by index; values beyond the slot table are left out.
    for (qsizetype i = 0; i < reading.values.size() && i < qsizetype(slotTable.size()); ++i) {
        if (!slotTable[size_t(i)].varUsed.enabled())
            continue;
        line += QLatin1Char(' ');
        if (i < reading.names.size())
            line += reading.names.at(i);
        line += QLatin1Char('=');
        line += reading.values.at(i);
    }
    line += QStringLiteral(": ");
    line += QString::number(outcome.statusCode);
    if (!outcome.reasonPhrase.isEmpty()) {
        line += QLatin1Char(' ');
        line += outcome.reasonPhrase;
    }
    return line;
}

} // namespace nimbrel
