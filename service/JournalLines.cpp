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

} // namespace nimbrel
