// The service's own lines about a reading, as the journal shows them.

#include "service/JournalLines.h"

#include <QTest>
#include <QTimeZone>

using namespace nimbrel;

// Builds a reading and an accepted outcome by hand and compares the whole text of the line, so
// spacing and punctuation count as well.
class TestJournalLines : public QObject
{
    Q_OBJECT
private slots:
    // The reading's own time with its offset, the enabled variables only, the status as given.
    void postedLine_data()
    {
        QTest::addColumn<QList<bool>>("enabled");
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QString>("expected");
        const QString at = QStringLiteral("Posted 2026-12-22T10:15:00+01:00 ");
        QTest::newRow("two variables")
            << QList<bool>{true, true} << "OK" << at + "temp=27.8 rh=45.0: 200 OK";
        // Slot 1 is off, so "rh=45.0" must vanish without shifting the value of "wind" or leaving
        // a double space.
        QTest::newRow("a slot off between two on")
            << QList<bool>{true, false, true} << "OK" << at + "temp=27.8 wind=3: 200 OK";
        // With an empty phrase the line ends at the status code, with no trailing space.
        QTest::newRow("no reason phrase")
            << QList<bool>{true, true} << "" << at + "temp=27.8 rh=45.0: 200";
    }
    void postedLine()
    {
        QFETCH(QList<bool>, enabled);
        QFETCH(QString, phrase);
        QFETCH(QString, expected);
        const QStringList names = {QStringLiteral("temp"), QStringLiteral("rh"),
                                   QStringLiteral("wind")};
        const QStringList values = {QStringLiteral("27.8"), QStringLiteral("45.0"),
                                    QStringLiteral("3")};
        VariableSlots slotTable{};
        Reading reading;
        // Slot, name and value belong together by index. Only as many as the row has flags are
        // filled; with two flags "wind" is not in the reading at all.
        for (qsizetype i = 0; i < enabled.size(); ++i) {
            slotTable[size_t(i)].varUsed = VarFlag::fromNumber(enabled.at(i) ? 1 : 0);
            reading.names << names.at(i);
            reading.values << values.at(i);
        }
        // A fixed offset of 3600 seconds gives the expected "+01:00" whatever time zone the
        // machine is set to.
        reading.receivedAt = QDateTime(QDate(2026, 12, 22), QTime(10, 15, 0), QTimeZone(3600));
        LastOutcome outcome;
        outcome.kind = LastOutcome::Kind::Accepted;
        outcome.statusCode = 200;
        outcome.reasonPhrase = phrase;
        QCOMPARE(readingPostedText(reading, outcome, slotTable), expected);
    }
};

QTEST_GUILESS_MAIN(TestJournalLines)
#include "TestJournalLines.moc"
