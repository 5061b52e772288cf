/*
 * Fills a completer popup for one line edit from a function that lists serial ports, and decides
 * when that list is read and shown. Focus on the box reads the ports into the model again; typing,
 * or Down while the popup is hidden, then filters them by the box's text. Each item carries two
 * texts, the display text for the popup and the bare name for matching and insertion.
 */
#include "ui/PortCompleter.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QStyle>

#include <algorithm>

namespace nimbrel
{

PortCompleter::PortCompleter(QLineEdit *box, Source source)
    : QCompleter(box), m_box(box), m_source(std::move(source)),
      m_model(new QStandardItemModel(this))
{
    setModel(m_model);
    // The popup shows the display text; matching and insertion use the bare name.
    setCompletionRole(Qt::UserRole);
    setCaseSensitivity(Qt::CaseInsensitive);
    setFilterMode(Qt::MatchContains);
    setCompletionMode(QCompleter::PopupCompletion);
    box->setCompleter(this);
    box->installEventFilter(this);
    refresh();
}

void PortCompleter::refresh()
{
    // Clearing comes first, so without a source the popup has no entries.
    m_model->clear();
    if (!m_source)
        return;
    // The box is narrow; the list is as wide as its longest entry.
    int width = 0;
    const QFontMetrics metrics = popup()->fontMetrics();
    for (const SerialPortEntry &port : m_source()) {
        const QString text = portDisplayText(port);
        width = std::max(width, metrics.horizontalAdvance(text));
        auto *item = new QStandardItem(text);
        item->setData(port.name, Qt::UserRole);
        item->setToolTip(port.location);
        item->setEditable(false);
        m_model->appendRow(item);
    }
    const int extra = 2 * popup()->frameWidth() +
                      4 * popup()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) +
                      popup()->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8;
    popup()->setMinimumWidth(width + extra);
}

void PortCompleter::offer()
{
    // A box holding one space gives an empty prefix, which every entry contains, so the whole list
    // shows.
    setCompletionPrefix(m_box->text().trimmed());
    complete();
}

QStringList PortCompleter::splitPath(const QString &path) const
{
    return {path.trimmed()};
}

bool PortCompleter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_box) {
        if (event->type() == QEvent::FocusIn) {
            refresh();
        } else if (event->type() == QEvent::KeyPress && !popup()->isVisible()) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier) {
                offer();
                // Taken here, so the box does not handle Down as well; FocusIn goes on to the base
                // class.
                return true;
            }
        }
    }
    return QCompleter::eventFilter(watched, event);
}

} // namespace nimbrel
