#pragma once

#include "gateway/GatewayEvents.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <deque>
#include <vector>

namespace nimbrel
{

// The readings since the program started, for the Readings window, and the post counts
// since Start as the gateway's record has them. It outlives any window that shows it, so a
// window opened again shows everything kept. Bounded: a reading more than 24 hours older than the
// newest one, or past the newest 100,000, gives way, oldest first, so memory stays flat.
//
// A variable is known by its name, so a curve goes on across Starts as long as its slot
// keeps its name; a renamed slot starts a new variable, and the old one stays until its
// readings give way. A name that stands twice in one reading is told apart by its place.
class ReadingsModel : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype kMaxReadings = 100000;
    static constexpr qint64 kMaxAgeMs = qint64(24) * 60 * 60 * 1000;

    struct Variable {
        QString name;  // as set up ("" for a value that came without a name)
        QString label; // how the window names it
        QString lastValue;
        qint64 lastAtMs = 0; // when the last value came, ms since the epoch
    };

    explicit ReadingsModel(QObject *parent = nullptr);

    // The gateway's facts.
    void addReading(const Reading &reading);
    // The last post's outcome, in words, and when it came.
    void postAccepted(int statusCode, const QString &reasonPhrase, bool test, const QDateTime &at);
    // ifNotRetried: the same words without the retry they announce, for retryGivenUp().
    void postFailed(const QString &outcomeText, const QDateTime &at,
                    const QString &ifNotRetried = QString());
    // The retry that the last failure announced will not come (Stop, a newer reading).
    void retryGivenUp();
    // Posts the service accepted since Start, and readings given up since Start, as the
    // gateway's record has them; the readings and the last post stay across Starts.
    void setCounts(qint64 accepted, qint64 notPosted);

    // A value as a number to plot, NaN when it is not one: blanks around it allowed, an
    // optional sign, digits with at most one "." or "," as decimal separator, and an
    // optional power of ten ("1e3", "2,5E-2"). "nan", "inf", hexadecimal, thousands
    // separators and numbers too large for a double are not numbers.
    static double toNumber(QStringView text);

    // The variables ever seen, by id; ids do not change while the program runs.
    int variableCount() const { return int(m_variables.size()); }
    const Variable &variable(int id) const { return m_variables[size_t(id)]; }
    // The newest reading's variables, in slot order: the rows of the table.
    const QList<int> &currentVariables() const;

    // The kept readings by sequence number, the n-th reading since the program started:
    // from firstKept() up to, not including, endKept().
    qint64 firstKept() const { return m_firstSequence; }
    qint64 endKept() const { return m_firstSequence + qint64(m_readings.size()); }
    qsizetype keptCount() const { return qsizetype(m_readings.size()); }
    qint64 timeOf(qint64 sequence) const { return at(sequence).atMs; }
    // The variables of a kept reading in its value order, and its value i as a number.
    const QList<int> &variablesOf(qint64 sequence) const { return m_layouts[at(sequence).layout]; }
    double number(qint64 sequence, int i) const;
    // Values of the kept readings that are not numbers.
    qint64 leftOutCount() const { return m_leftOut; }

    qint64 acceptedCount() const { return m_accepted; }
    qint64 notPostedCount() const { return m_notPosted; }
    // Empty, and an invalid time, before the first post.
    QString lastPostOutcome() const { return m_lastPostOutcome; }
    QDateTime lastPostAt() const { return m_lastPostAt; }

signals:
    // The reading endKept() - 1 came; older ones may have given way.
    void readingAdded();
    void postsChanged();

private:
    struct Kept {
        qint64 atMs;
        qint64 firstValue; // position in m_numbers, counted since the program started
        qsizetype layout;
    };

    const Kept &at(qint64 sequence) const { return m_readings[size_t(sequence - m_firstSequence)]; }
    qsizetype layoutFor(const QStringList &names, qsizetype valueCount);
    int variableFor(const QString &name, int occurrence, int position);
    void dropOldest();

    std::vector<Variable> m_variables;
    QHash<QString, int> m_variableIds; // by name and occurrence
    // The distinct lists of variables readings came with; a reading names its list.
    std::vector<QList<int>> m_layouts;
    QStringList m_lastNames;
    qsizetype m_lastValueCount = -1;
    qsizetype m_lastLayout = -1;

    std::deque<Kept> m_readings;
    std::deque<double> m_numbers;
    qint64 m_firstSequence = 0;
    qint64 m_firstNumber = 0;
    qint64 m_leftOut = 0;

    qint64 m_accepted = 0;
    qint64 m_notPosted = 0;
    QString m_lastPostOutcome;
    QString m_outcomeIfNotRetried;
    QDateTime m_lastPostAt;
};

} // namespace nimbrel
