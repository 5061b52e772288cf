// The Variable setup window: its load, OK, Cancel, close box and Setup Variables in every
// state, the summary in Label15, the tab order, and keys that press nothing.

#include "tests/support/GatewayInternals.h"
#include "tests/ui/UiTestSupport.h"

#include "ui/MainWindow.h"
#include "ui/VariableSetupDialog.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// One row copied out of the window by rows(), so the checks compare plain values and not widgets.
struct Row {
    bool ticked;
    QString name;
};

} // namespace

// Qt Test calls init() before each test function and each data row, and cleanup() after it, so
// every case starts with a window of its own. A typical test puts values straight into the slot
// table, opens the window through the real button, edits it, and then compares the rows, the slot
// table and the summary label.
class TestVariableSetup : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestWindow> m_w;
    // The first star gives the TestWindow, the second its MainWindow. Valid only between init()
    // and cleanup().
    MainWindow &main() { return **m_w; }

    // Goes through a real click, so each state of the window is reached the way a user reaches it.
    // The result is whatever the main window holds after the click: a new window, or the one that
    // was already there.
    VariableSetupDialog *setupVariables()
    {
        main().centralWidget()->findChild<QPushButton *>(QStringLiteral("Command7"))->click();
        return main().variableSetup();
    }

    // Writes the gateway's table directly and tells no window. Tests rely on this to change a slot
    // behind an existing window and see whether it refills. An unset name (nullopt) is a different
    // state from an empty one.
    void setSlot(int i, VarFlag flag, std::optional<QString> name)
    {
        GatewayInternals::state(main().gateway()).slotTable[i].varUsed = flag;
        GatewayInternals::state(main().gateway()).slotTable[i].varName = std::move(name);
    }

    static QList<Row> rows(VariableSetupDialog *d)
    {
        QList<Row> r;
        for (int i = 0; i < VariableSetupDialog::kRows; ++i)
            r.append({d->check1(i)->isChecked(), d->text1(i)->text()});
        return r;
    }

    // Sets the box directly but types the name as key presses, which replace the old text. An
    // empty name clears the field.
    static void edit(VariableSetupDialog *d, int i, bool ticked, const QString &name)
    {
        d->check1(i)->setChecked(ticked);
        typeInto(d->text1(i), name);
    }

private slots:
    void init()
    {
        m_w = std::make_unique<TestWindow>();
        main().show();
    }
    void cleanup() { m_w.reset(); }

    // The rows are the control arrays Check1 and Text1, told apart by their index.
    void controlArrays()
    {
        VariableSetupDialog *d = setupVariables();
        const auto checks = d->findChildren<QCheckBox *>(QStringLiteral("Check1"));
        const auto names = d->findChildren<QLineEdit *>(QStringLiteral("Text1"));
        // The literal 5 is deliberate here: a change to kRows alone must not pass unnoticed.
        QCOMPARE(checks.size(), 5);
        QCOMPARE(names.size(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(d->check1(i)->property("index").toInt(), i);
            QCOMPARE(d->text1(i)->property("index").toInt(), i);
            QCOMPARE(d->check1(i)->objectName(), QStringLiteral("Check1"));
            QCOMPARE(d->text1(i)->objectName(), QStringLiteral("Text1"));
        }
    }

    // Not created -> Setup Variables: created, loaded from the slots, shown.
    void loadFillsTheRows()
    {
        // No window may exist yet, because the slots are read when it is created. The values set
        // below would otherwise not reach the rows.
        QVERIFY(!main().variableSetup());
        setSlot(0, VarFlag::fromNumber(1), QStringLiteral("temp"));
        // The outer spaces must come through unchanged, and an unticked slot still shows its name.
        setSlot(1, VarFlag::fromNumber(0), QStringLiteral(" named but off "));
        // The text 1 must tick the box just as the number 1 does, and an unset name must show as
        // an empty field.
        setSlot(2, VarFlag::fromText(QStringLiteral("1")), std::nullopt); // as read from a file
        setSlot(3, VarFlag::fromNumber(2), QStringLiteral("two"));
        setSlot(4, VarFlag::fromText(QStringLiteral("yes")), QStringLiteral("text flag"));
        VariableSetupDialog *d = setupVariables();
        QVERIFY(d);
        QVERIFY(d->isVisible());
        QCOMPARE(d->windowTitle(), QStringLiteral("Variable setup"));
        const QList<Row> r = rows(d);
        QCOMPARE(r[0].ticked, true);
        QCOMPARE(r[0].name, QStringLiteral("temp"));
        QCOMPARE(r[1].ticked, false);
        QCOMPARE(r[1].name, QStringLiteral(" named but off "));
        QCOMPARE(r[2].ticked, true);
        QCOMPARE(r[2].name, QString());
        // Only 1 ticks a box: a hand-edited 2, or text, shows unticked.
        QCOMPARE(r[3].ticked, false);
        QCOMPARE(r[4].ticked, false);
        QCOMPARE(r[4].name, QStringLiteral("text flag"));
        QVERIFY(QTest::qWaitForWindowExposed(d));
        saveScreenshot(d, QStringLiteral("Form4-loaded"));
    }

    // Shown -> OK: the rows go into the slots, Label15 gets the summary, the window hides.
    void okStoresAndHides()
    {
        // The flag starts as text, so the Number check below proves that OK rewrites it and does
        // not merely leave an old value standing.
        setSlot(0, VarFlag::fromText(QStringLiteral("1")), QStringLiteral("old"));
        VariableSetupDialog *d = setupVariables();
        edit(d, 0, true, QStringLiteral("a"));
        edit(d, 1, false, QStringLiteral("unticked name"));
        edit(d, 2, true, QStringLiteral(" c "));
        edit(d, 3, true, QString());
        QSignalSpy stored(d, &VariableSetupDialog::variablesStored);
        d->okButton()->click();
        QCOMPARE(stored.count(), 1);
        QVERIFY(!d->isVisible());
        // Runs any pending deletion first. Without this, a window that OK had scheduled for
        // deletion would still pass the pointer check.
        processDeferredDeletes();
        QCOMPARE(main().variableSetup(), d); // hidden, not destroyed
        const auto &table = GatewayInternals::state(main().gateway()).slotTable;
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(table[i].varUsed.kind, VarFlag::Kind::Number);
            // Row 4 was never edited, yet it too must hold a numeric 0 afterwards.
            QCOMPARE(table[i].varUsed.number, (i == 0 || i == 2 || i == 3) ? 1 : 0);
        }
        QCOMPARE(table[0].varName, std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(table[1].varName, std::optional<QString>(QStringLiteral("unticked name")));
        QCOMPARE(table[2].varName, std::optional<QString>(QStringLiteral(" c ")));
        // An empty name must be stored as an empty string. If the slot were left unset, value_or
        // would give "unset" and the comparison would fail.
        QCOMPARE(table[3].varName.value_or(QStringLiteral("unset")), QString());
        // Each ticked name is followed by a comma and a space, with nothing trimmed or skipped:
        // "a, " then " c , " then ", " for the empty name in row 3. Row 1 has a name but no tick,
        // so it is left out.
        QCOMPARE(main().variableSummaryLabel()->text(), QStringLiteral("a,  c , , "));
        // OK writes no file.
        QVERIFY(QDir(m_w->dir.path()).entryList(QDir::Files).isEmpty());
    }

    // Qt Test pairs this with summaryAfterOk() by its name. The expected texts keep the separator
    // after the last name, and no ticks give an empty summary.
    void summaryAfterOk_data()
    {
        QTest::addColumn<QList<int>>("ticked");
        QTest::addColumn<QString>("summary");
        QTest::newRow("none") << QList<int>{} << QString();
        QTest::newRow("0 and 2") << QList<int>{0, 2} << QStringLiteral("a, c, ");
        QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4} << QStringLiteral("a, b, c, d, e, ");
        QTest::newRow("4 only") << QList<int>{4} << QStringLiteral("e, ");
    }

    void summaryAfterOk()
    {
        QFETCH(QList<int>, ticked);
        QFETCH(QString, summary);
        VariableSetupDialog *d = setupVariables();
        // Rows 0 to 4 are named a to e whether ticked or not, so a name missing from the summary
        // can only be due to its tick.
        for (int i = 0; i < 5; ++i)
            edit(d, i, ticked.contains(i), QString(QLatin1Char('a' + i)));
        d->okButton()->click();
        QCOMPARE(main().variableSummaryLabel()->text(), summary);
    }

    // Shown -> Cancel: hidden, nothing stored, the edits kept; Setup Variables shows them
    // again without a refill, and OK then stores them.
    void cancelKeepsTheEditsUnstored()
    {
        setSlot(0, VarFlag::fromNumber(1), QStringLiteral("temp"));
        // setSlot() does not touch the label, so it is filled by hand. It then reads "temp, ", and
        // a change made by Cancel would show.
        main().variableSummaryLabel()->setText(main().gateway().variableSummary());
        VariableSetupDialog *d = setupVariables();
        edit(d, 0, false, QStringLiteral("edited"));
        d->cancelButton()->click();
        QVERIFY(!d->isVisible());
        QCOMPARE(GatewayInternals::state(main().gateway()).slotTable[0].varName,
                 std::optional<QString>(QStringLiteral("temp")));
        QVERIFY(GatewayInternals::state(main().gateway()).slotTable[0].varUsed.enabled());
        QCOMPARE(main().variableSummaryLabel()->text(), QStringLiteral("temp, "));

        // The same pointer means the window was shown again, not rebuilt.
        QCOMPARE(setupVariables(), d);
        QVERIFY(d->isVisible());
        QCOMPARE(rows(d)[0].name, QStringLiteral("edited"));
        QCOMPARE(rows(d)[0].ticked, false);
        d->okButton()->click();
        QCOMPARE(GatewayInternals::state(main().gateway()).slotTable[0].varName,
                 std::optional<QString>(QStringLiteral("edited")));
        // The kept edit had row 0 unticked, so storing it empties the summary.
        QCOMPARE(main().variableSummaryLabel()->text(), QString());
    }

    // Shown -> close box: destroyed, nothing stored; Setup Variables creates it again
    // from the slot table.
    void closeBoxDestroys()
    {
        setSlot(1, VarFlag::fromNumber(1), QStringLiteral("rh"));
        VariableSetupDialog *d = setupVariables();
        // Becomes null when the window is destroyed. After the deferred deletes have run, d
        // dangles and only this may be tested.
        QPointer<VariableSetupDialog> watch(d);
        edit(d, 1, false, QStringLiteral("edited"));
        QVERIFY(d->close());
        processDeferredDeletes();
        QVERIFY(watch.isNull());
        QVERIFY(!main().variableSetup());
        QCOMPARE(GatewayInternals::state(main().gateway()).slotTable[1].varName,
                 std::optional<QString>(QStringLiteral("rh")));
        // Not compared with d, since a new window may be given the old address.
        VariableSetupDialog *again = setupVariables();
        QVERIFY(again);
        QCOMPARE(rows(again)[1].name, QStringLiteral("rh"));
        QCOMPARE(rows(again)[1].ticked, true);
    }

    // Shown -> Setup Variables: nothing, not even a refill.
    void setupVariablesWhileShown()
    {
        VariableSetupDialog *d = setupVariables();
        edit(d, 2, true, QStringLiteral("typed"));
        // Both the name and the flag differ from the edit, so a refill would be visible in either
        // check.
        setSlot(2, VarFlag::fromNumber(0), QStringLiteral("changed behind"));
        QCOMPARE(setupVariables(), d);
        QVERIFY(d->isVisible());
        QCOMPARE(rows(d)[2].name, QStringLiteral("typed"));
        QCOMPARE(rows(d)[2].ticked, true);
    }

    // Hidden -> Setup Variables: shown without a refill, even when the slots changed.
    void setupVariablesWhileHidden()
    {
        VariableSetupDialog *d = setupVariables();
        edit(d, 0, true, QStringLiteral("x"));
        d->okButton()->click();
        // OK has just stored "x" in this slot. Overwriting it makes kept rows and refilled rows
        // look different.
        setSlot(0, VarFlag::fromNumber(0), QStringLiteral("changed behind"));
        QCOMPARE(setupVariables(), d);
        QVERIFY(d->isVisible());
        QCOMPARE(rows(d)[0].name, QStringLiteral("x"));
    }

    void tabOrder()
    {
        VariableSetupDialog *d = setupVariables();
        // Keyboard focus only follows Tab reliably in the active window.
        QVERIFY(QTest::qWaitForWindowActive(d));
        d->check1(0)->setFocus();
        QStringList visited;
        for (int i = 0; i < 12; ++i) {
            QWidget *f = QApplication::focusWidget();
            // Joins name and index, so Check1 with index 3 becomes Check13. A missing index
            // property converts to 0, which is how a button without one still reads as Command10.
            visited << f->objectName() + QString::number(f->property("index").toInt());
            QTest::keyClick(f, Qt::Key_Tab);
        }
        QCOMPARE(visited,
                 (QStringList{"Check10", "Text10", "Check11", "Text11", "Check12", "Text12",
                              "Check13", "Text13", "Check14", "Text14", "Command10", "Command20"}));
        // Five rows of two fields plus two buttons make 12 stops, so the twelfth Tab must wrap
        // round to the first box.
        QCOMPARE(QApplication::focusWidget(), d->check1(0));
    }

    // Neither button is a default or a cancel button.
    void enterAndEscapePressNothing()
    {
        // The slot and the row hold different names, so a store or a refill would each show up
        // below.
        setSlot(0, VarFlag::fromNumber(1), QStringLiteral("temp"));
        VariableSetupDialog *d = setupVariables();
        QVERIFY(QTest::qWaitForWindowActive(d));
        edit(d, 0, true, QStringLiteral("typed"));
        QSignalSpy ok(d->okButton(), &QPushButton::clicked);
        QSignalSpy cancel(d->cancelButton(), &QPushButton::clicked);
        // By default a QDialog lets Enter press a button and Escape close it. All three keys are
        // tried in all ten fields, and Escape once more on the window itself.
        for (int i = 0; i < 5; ++i) {
            for (QWidget *w :
                 {static_cast<QWidget *>(d->check1(i)), static_cast<QWidget *>(d->text1(i))}) {
                w->setFocus();
                for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
                    QTest::keyClick(w, key);
            }
        }
        QTest::keyClick(d, Qt::Key_Escape);
        QCOMPARE(ok.count(), 0);
        QCOMPARE(cancel.count(), 0);
        // Escape could hide the window without any button being clicked, which the two counts
        // would miss.
        QVERIFY(d->isVisible());
        QCOMPARE(GatewayInternals::state(main().gateway()).slotTable[0].varName,
                 std::optional<QString>(QStringLiteral("temp")));
        QCOMPARE(rows(d)[0].name, QStringLiteral("typed"));
    }

    // The main window stays usable beside it.
    void modeless()
    {
        VariableSetupDialog *d = setupVariables();
        QCOMPARE(d->windowModality(), Qt::NonModal);
        QVERIFY(!QApplication::activeModalWidget());
        typeInto(main().box(Setting::MemberSignIn), QStringLiteral("still usable"));
        QCOMPARE(main().setting(Setting::MemberSignIn), QStringLiteral("still usable"));
    }
};

// Supplies main() with a QApplication. The moc file is included after it because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(TestVariableSetup)
#include "TestVariableSetup.moc"
