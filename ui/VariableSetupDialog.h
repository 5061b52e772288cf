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

    QCheckBox *check1(int index) const { return m_check1[index]; }
    QLineEdit *text1(int index) const { return m_text1[index]; }
    QPushButton *okButton() const { return m_command1; }
    QPushButton *cancelButton() const { return m_command2; }

signals:
    // OK has stored the rows in the slot table; the window hides right after.
    void variablesStored();

private:
    void load();
    void ok();
    void cancel();

    VariableSlots &m_slotTable;
    std::array<QCheckBox *, kRows> m_check1{};
    std::array<QLineEdit *, kRows> m_text1{};
    QPushButton *m_command1;
    QPushButton *m_command2;
};

} // namespace nimbrel
