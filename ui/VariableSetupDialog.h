#pragma once

#include "settings/VariableSlots.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace nimbrel
{

// The Variable setup window: one row per variable slot, a check box for its flag and a box
// for its name. A plain window rather than a dialog, so that Enter and Escape press nothing.
class VariableSetupDialog : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRows = 5;

    // The load runs here, once per creation: the rows show the slot table.
    explicit VariableSetupDialog(VariableSlots &slotTable, QWidget *parent = nullptr);

    QCheckBox *check1(int index) const { return m_usedBoxes[index]; }
    QLineEdit *text1(int index) const { return m_nameBoxes[index]; }
    QPushButton *okButton() const { return m_okButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }

signals:
    // OK has stored the rows in the slot table; the window hides right after.
    void variablesStored();

private:
    void load();
    void ok();
    void cancel();

    VariableSlots &m_slotTable;
    std::array<QCheckBox *, kRows> m_usedBoxes{};
    std::array<QLineEdit *, kRows> m_nameBoxes{};
    QPushButton *m_okButton;
    QPushButton *m_cancelButton;
};

} // namespace nimbrel
