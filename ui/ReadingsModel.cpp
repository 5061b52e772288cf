/*
 * Keeps readings in two deques, one entry per reading and one flat run of their numbers, and gives
 * each name and occurrence an id and each distinct list of ids a layout. addReading() finds the
 * layout, appends the numbers, drops what is too old or too many from the front and then signals.
 * Positions count from the program's start, so they stay valid when the front is dropped;
 * m_firstSequence and m_firstNumber turn them into deque indexes. The last post's outcome and the
 * counts are held apart from the readings and have their own signal.
 */
#include "ui/ReadingsModel.h"

#include "gateway/Conversions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace nimbrel
{

namespace
{

// The null character keeps keys apart: without it, "T1" at occurrence 0 and "T" at occurrence 10
// would both be "T10".
QString variableKey(const QString &name, int occurrence)
{
    return name + QChar(0) + QString::number(occurrence);
}

} // namespace

ReadingsModel::ReadingsModel(QObject *parent) : QObject(parent) {}

double ReadingsModel::toNumber(QStringView text)
{
    return valueAsNumber(text);
}

const QList<int> &ReadingsModel::currentVariables() const
{
    static const QList<int> none;
    return m_lastLayout < 0 ? none : m_layouts[size_t(m_lastLayout)];
}

double ReadingsModel::number(qint64 sequence, int i) const
{
    // With two readings of three values dropped, m_firstNumber is 6, so a reading whose firstValue
    // is 6 starts at index 0.
    return m_numbers[size_t(at(sequence).firstValue + i - m_firstNumber)];
}

int ReadingsModel::variableFor(const QString &name, int occurrence, int position)
{
    const QString key = variableKey(name, occurrence);
    if (const auto found = m_variableIds.constFind(key); found != m_variableIds.cend())
        return *found;
    Variable variable;
    variable.name = name;
    // The label is fixed when the variable is first seen: a blank name in third place becomes
    // "Value 3", a second "T" in one reading "T (2)".
    if (name.trimmed().isEmpty())
        variable.label = QStringLiteral("Value %1").arg(position + 1);
    else if (occurrence > 0)
        variable.label = QStringLiteral("%1 (%2)").arg(name, QString::number(occurrence + 1));
    else
        variable.label = name;
    const int id = int(m_variables.size());
    m_variables.push_back(std::move(variable));
    m_variableIds.insert(key, id);
    return id;
}

qsizetype ReadingsModel::layoutFor(const QStringList &names, qsizetype valueCount)
{
    // Readings nearly always come as the one before did.
    if (m_lastLayout >= 0 && valueCount == m_lastValueCount && names == m_lastNames)
        return m_lastLayout;
    QList<int> ids;
    ids.reserve(valueCount);
    QHash<QString, int> seen;
    for (qsizetype i = 0; i < valueCount; ++i) {
        // A value beyond the names came without one.
        const QString name = i < names.size() ? names[i] : QString();
        ids.append(variableFor(name, seen[name]++, int(i)));
    }
    const auto found = std::find(m_layouts.begin(), m_layouts.end(), ids);
    // Taken before push_back(), which invalidates found; for a new list the index is the old size,
    // which is where the list goes.
    qsizetype layout = found - m_layouts.begin();
    if (found == m_layouts.end())
        m_layouts.push_back(std::move(ids));
    m_lastNames = names;
    m_lastValueCount = valueCount;
    return layout;
}

void ReadingsModel::addReading(const Reading &reading)
{
    const qint64 atMs = reading.receivedAt.isValid() ? reading.receivedAt.toMSecsSinceEpoch()
                                                     : QDateTime::currentMSecsSinceEpoch();
    const qsizetype layout = layoutFor(reading.names, reading.values.size());
    m_lastLayout = layout;
    const QList<int> &ids = m_layouts[size_t(layout)];
    m_readings.push_back({atMs, m_firstNumber + qint64(m_numbers.size()), layout});
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const QString &value = reading.values[i];
        const double number = toNumber(value);
        if (std::isnan(number))
            ++m_leftOut;
        m_numbers.push_back(number);
        Variable &variable = m_variables[size_t(ids[i])];
        variable.lastValue = value;
        variable.lastAtMs = atMs;
    }
    while (m_readings.size() > size_t(kMaxReadings))
        dropOldest();
    // The new reading is not older than itself, so the loop ends before the deque is empty.
    while (m_readings.front().atMs < atMs - kMaxAgeMs)
        dropOldest();
    emit readingAdded();
}

void ReadingsModel::dropOldest()
{
    const Kept &oldest = m_readings.front();
    const qsizetype count = m_layouts[size_t(oldest.layout)].size();
    for (qsizetype i = 0; i < count; ++i) {
        // Takes back what addReading() counted, so m_leftOut covers just the kept values.
        if (std::isnan(m_numbers.front()))
            --m_leftOut;
        m_numbers.pop_front();
    }
    m_firstNumber += count;
    m_readings.pop_front();
    ++m_firstSequence;
}

void ReadingsModel::postAccepted(int statusCode, const QString &reasonPhrase, bool test,
                                 const QDateTime &at)
{
    QString outcome = QString::number(statusCode);
    if (!reasonPhrase.isEmpty())
        outcome += QLatin1Char(' ') + reasonPhrase;
    if (test)
        outcome += QStringLiteral(" (test)");
    m_lastPostOutcome = outcome;
    // No retry is awaited now, so a later retryGivenUp() changes nothing.
    m_outcomeIfNotRetried.clear();
    m_lastPostAt = at;
    emit postsChanged();
}

void ReadingsModel::postFailed(const QString &outcomeText, const QDateTime &at,
                               const QString &ifNotRetried)
{
    m_lastPostOutcome = outcomeText;
    m_outcomeIfNotRetried = ifNotRetried;
    m_lastPostAt = at;
    emit postsChanged();
}

void ReadingsModel::retryGivenUp()
{
    if (m_outcomeIfNotRetried.isEmpty())
        return;
    // The exchange empties the stored text, so a second call does nothing; the time stays that of
    // the failure.
    m_lastPostOutcome = std::exchange(m_outcomeIfNotRetried, QString());
    emit postsChanged();
}

void ReadingsModel::setCounts(qint64 accepted, qint64 notPosted)
{
    if (accepted == m_accepted && notPosted == m_notPosted)
        return;
    m_accepted = accepted;
    m_notPosted = notPosted;
    emit postsChanged();
}

} // namespace nimbrel
