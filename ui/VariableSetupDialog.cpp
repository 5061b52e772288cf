/*
 * Lays out a fixed grid of slot rows in twips and copies the shared slot table into it once,
 * during construction. Edits stay in the widgets until OK writes every row back and emits the
 * signal; Cancel writes nothing. The table is held by reference, so it must outlive the window.
 */
#include "ui/VariableSetupDialog.h"

#include "ui/Controls.h"

namespace nimbrel
{

VariableSetupDialog::VariableSetupDialog(VariableSlots &slotTable, QWidget *parent)
    : QWidget(parent, Qt::Window), m_slotTable(slotTable)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Variable setup"));
    // Deletion follows close() only; OK and Cancel call hide(), which leaves the object and the
    // text in its boxes alive.
    setAttribute(Qt::WA_DeleteOnClose);
    controls::useLayoutFont(this);

    controls::label(this, "Label1",
                    QStringLiteral("Variables, ordered as they arrive from device."), 120, 120,
                    3495, 255);
    controls::label(this, "Label2", QStringLiteral("Use       Nimbrel incoming name"), 360, 480,
                    2895, 255);
    for (int i = 0; i < kRows; ++i) {
        // Rows start at 720, 1080, 1440, 1800 and 2160 twips; the last name box ends at 2445,
        // above the buttons at 2640.
        const int top = 720 + 360 * i;
        // One control array each: the same name, told apart by the index.
        m_usedBoxes[i] =
            controls::checkBox(this, "Check1", QStringLiteral("Check1"), 480, top, 255, 255);
        m_usedBoxes[i]->setProperty("index", i);
        m_nameBoxes[i] = controls::textBox(this, "Text1", QString(), 960, top, 1695, 285);
        m_nameBoxes[i]->setProperty("index", i);
    }
    m_okButton = controls::button(this, "Command1", QStringLiteral("OK"), 600, 2640, 975, 375);
    m_cancelButton =
        controls::button(this, "Command2", QStringLiteral("Cancel"), 1800, 2640, 975, 375);

    // Starting at the first check box makes the first pass skip itself; the chain then runs check
    // box, name, next row.
    QWidget *previous = m_usedBoxes[0];
    for (int i = 0; i < kRows; ++i) {
        for (QWidget *next :
             {static_cast<QWidget *>(m_usedBoxes[i]), static_cast<QWidget *>(m_nameBoxes[i])}) {
            if (next != previous)
                setTabOrder(previous, next);
            previous = next;
        }
    }
    setTabOrder(previous, m_okButton);
    setTabOrder(m_okButton, m_cancelButton);

    connect(m_okButton, &QPushButton::clicked, this, &VariableSetupDialog::ok);
    connect(m_cancelButton, &QPushButton::clicked, this, &VariableSetupDialog::cancel);

    resize(twipsSize(this, 3660, 3180));
    load();
}

void VariableSetupDialog::load()
{
    for (int i = 0; i < kRows; ++i) {
        const VarSlot &slot = m_slotTable[i];
        // Only 1 is ticked: a hand-edited 2 (or any other number) enables nothing either.
        m_usedBoxes[i]->setChecked(slot.varUsed.asInt16() == 1);
        m_nameBoxes[i]->setText(slot.varName.value_or(QString()));
        // setText leaves the cursor at the end, which would scroll a long name's start out of
        // view.
        m_nameBoxes[i]->setCursorPosition(0);
    }
}

void VariableSetupDialog::ok()
{
    for (int i = 0; i < kRows; ++i) {
        VarSlot &slot = m_slotTable[i];
        // A slot loaded with 2 shows unticked, so OK turns it into 0 even if the row was not
        // touched.
        slot.varUsed = VarFlag::fromNumber(m_usedBoxes[i]->isChecked() ? 1 : 0);
        // A slot that had no name gets an empty one here, not an absent one.
        slot.varName = m_nameBoxes[i]->text();
    }
    // Emitted after the loop so that a directly connected receiver finds all rows stored.
    emit variablesStored();
    hide();
}

void VariableSetupDialog::cancel()
{
    hide();
}

} // namespace nimbrel
