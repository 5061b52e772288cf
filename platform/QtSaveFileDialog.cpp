/*
 * Runs Qt's modal save dialog and returns once it closes, so fileName() is current when showSave()
 * ends.
 */
#include "platform/QtSaveFileDialog.h"

#include <QFileDialog>

namespace nimbrel
{

QtSaveFileDialog::QtSaveFileDialog(QWidget *parent) : m_parent(parent) {}

void QtSaveFileDialog::showSave()
{
    const QString chosen = QFileDialog::getSaveFileName(m_parent, QString(), m_fileName, QString(),
                                                        nullptr, QFileDialog::DontConfirmOverwrite);
    // Cancelling yields an empty string.
    if (!chosen.isEmpty())
        m_fileName = chosen;
}

} // namespace nimbrel
