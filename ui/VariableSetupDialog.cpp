#include "ui/VariableSetupDialog.h"

#include "ui/Controls.h"

namespace nimbrel
{

VariableSetupDialog::VariableSetupDialog(VariableSlots &slotTable, QWidget *parent)
    : QWidget(parent, Qt::Window), m_slotTable(slotTable)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Variable setup"));
    setAttribute(Qt::WA_DeleteOnClose);
    controls::useLayoutFont(this);

    controls::label(this, "Label1",
                    QStringLiteral("Variables, ordered as they arrive from device."), 120, 120,
                    3495, 255);
    controls::label(this, "Label2", QStringLiteral("Use       Nimbrel incoming name"), 360, 480,
                    2895, 255);
    for (int i = 0; i < kRows; ++i) {
        const int top = 720 + 360 * i;
        // One control array each: the same name, told apart by the index.
        m_check1[i] =
            controls::checkBox(this, "Check1", QStringLiteral("Check1"), 480, top, 255, 255);
        m_check1[i]->setProperty("index", i);
        m_text1[i] = controls::textBox(this, "Text1", QString(), 960, top, 1695, 285);
        m_text1[i]->setProperty("index", i);
    }
    m_command1 = controls::button(this, "Command1", QStringLiteral("OK"), 600, 2640, 975, 375);
    m_command2 = controls::button(this, "Command2", QStringLiteral("Cancel"), 1800, 2640, 975, 375);

    QWidget *previous = m_check1[0];
    for (int i = 0; i < kRows; ++i) {
        for (QWidget *next :
             {static_cast<QWidget *>(m_check1[i]), static_cast<QWidget *>(m_text1[i])}) {
            if (next != previous)
                setTabOrder(previous, next);
            previous = next;
        }
    }
    setTabOrder(previous, m_command1);
    setTabOrder(m_command1, m_command2);

    connect(m_command1, &QPushButton::clicked, this, &VariableSetupDialog::ok);
    connect(m_command2, &QPushButton::clicked, this, &VariableSetupDialog::cancel);

    resize(twipsSize(this, 3660, 3180));
    load();
}

void VariableSetupDialog::load()
{
    for (int i = 0; i < kRows; ++i) {
        const VarSlot &slot = m_slotTable[i];
        // Only 1 is ticked: a hand-edited 2 (or any other number) enables nothing either.
        m_check1[i]->setChecked(slot.varUsed.asInt16() == 1);
        m_text1[i]->setText(slot.varName.value_or(QString()));
        m_text1[i]->setCursorPosition(0);
    }
}

void VariableSetupDialog::ok()
{
    for (int i = 0; i < kRows; ++i) {
        VarSlot &slot = m_slotTable[i];
        slot.varUsed = VarFlag::fromNumber(m_check1[i]->isChecked() ? 1 : 0);
        slot.varName = m_text1[i]->text();
    }
    emit variablesStored();
    hide();
}

void VariableSetupDialog::cancel()
{
    hide();
}

} // namespace nimbrel
