#include "service/JournalLines.h"

#include "gateway/PacketLog.h"

#include <QStringList>

#include <algorithm>
#include <charconv>
#include <iterator>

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
    // A line for every packet: measured first, then written into one allocation.
    const QString stamp = isoTimestamp(reading.receivedAt);
    char code[16];
    const auto codeEnd = std::to_chars(std::begin(code), std::end(code), outcome.statusCode).ptr;
    const QLatin1StringView codeText(code, codeEnd);
    const QLatin1StringView posted("Posted ");
    const qsizetype shown = std::min(reading.values.size(), qsizetype(slotTable.size()));
    const auto nameOf = [&reading](qsizetype i) {
        return i < reading.names.size() ? QStringView(reading.names.at(i)) : QStringView();
    };
    qsizetype size = posted.size() + stamp.size() + 2 + codeText.size();
    for (qsizetype i = 0; i < shown; ++i) {
        if (slotTable[size_t(i)].varUsed.enabled())
            size += 2 + nameOf(i).size() + reading.values.at(i).size();
    }
    if (!outcome.reasonPhrase.isEmpty())
        size += 1 + outcome.reasonPhrase.size();

    QString line(size, Qt::Uninitialized);
    QChar *to = line.data();
    const auto put = [&to](QStringView text) { to = std::copy(text.begin(), text.end(), to); };
    const auto putLatin1 = [&to](QLatin1StringView text) {
        for (const char c : text)
            *to++ = QLatin1Char(c);
    };
    putLatin1(posted);
    put(stamp);
    for (qsizetype i = 0; i < shown; ++i) {
        if (!slotTable[size_t(i)].varUsed.enabled())
            continue;
        *to++ = u' ';
        put(nameOf(i));
        *to++ = u'=';
        put(reading.values.at(i));
    }
    putLatin1(QLatin1StringView(": "));
    putLatin1(codeText);
    if (!outcome.reasonPhrase.isEmpty()) {
        *to++ = u' ';
        put(outcome.reasonPhrase);
    }
    Q_ASSERT(to == line.constData() + line.size());
    return line;
}

} // namespace nimbrel
