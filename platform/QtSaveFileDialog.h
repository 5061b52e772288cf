#pragma once

#include "platform/SaveFileDialog.h"

#include <QPointer>
#include <QWidget>

namespace nimbrel
{

// The platform's save-file dialog, modal over its parent. It opens on the last chosen
// file, keeps that name when cancelled, and does not ask about replacing an existing file:
// the log file is appended to, never replaced.
class QtSaveFileDialog : public SaveFileDialog
{
public:
    explicit QtSaveFileDialog(QWidget *parent);

    void showSave() override;
    QString fileName() const override { return m_fileName; }

private:
    QPointer<QWidget> m_parent;
    QString m_fileName;
};

} // namespace nimbrel
