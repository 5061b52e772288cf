#pragma once

#include "platform/SerialPortList.h"

#include <QCompleter>

#include <functional>
#include <vector>

class QLineEdit;
class QStandardItemModel;

namespace nimbrel
{

// Offers the machine's serial ports in the COM port box, which stays a free text box: the
// list shows each port's name with its description, and choosing one puts in the name.
// The list is read afresh whenever the box takes focus, so a logger plugged in later shows.
class PortCompleter : public QCompleter
{
    Q_OBJECT
public:
    using Source = std::function<std::vector<SerialPortEntry>()>;

    PortCompleter(QLineEdit *box, Source source);

    // Reads the ports again from the source.
    void refresh();
    // Shows every port that matches the box's text; Down in the box does the same.
    void offer();

    // The box starts out holding one space: blanks around the text do not stop a match.
    QStringList splitPath(const QString &path) const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_box;
    Source m_source;
    QStandardItemModel *m_model;
};

} // namespace nimbrel
