#pragma once

#include "ui/Twips.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <limits>

// The few kinds of control the windows are made of, each set up the one way every window
// needs: placed in twips, plain text, no access keys, no default button, no length limit.
namespace nimbrel::controls
{

// The layouts were drawn for a small, narrow 8-point font. The desktop's font at its usual
// size is wider and would cut captions off, so the windows take it smaller and narrower.
inline void useLayoutFont(QWidget *window)
{
    QFont font = window->font();
    font.setPointSizeF(7.5);
    font.setStretch(QFont::SemiCondensed);
    window->setFont(font);
}

// A button whose caption wraps onto a second line when the button is too narrow for it,
// as "Setup Variables" must; text() stays the caption as given.
class CaptionButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        painter.drawControl(QStyle::CE_PushButton, option);
        const QRect area = rect().adjusted(2, 1, -2, -1);
        style()->drawItemText(&painter, area, Qt::AlignCenter | Qt::TextWordWrap, palette(),
                              isEnabled(), text(), QPalette::ButtonText);
    }
};

inline QLabel *label(QWidget *parent, const char *name, const QString &text, int left, int top,
                     int width, int height)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setText(text);
    placeInTwips(l, left, top, width, height);
    return l;
}

inline QPushButton *button(QWidget *parent, const char *name, const QString &caption, int left,
                           int top, int width, int height)
{
    auto *b = new CaptionButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setAutoDefault(false);
    b->setDefault(false);
    placeInTwips(b, left, top, width, height);
    return b;
}

inline QLineEdit *textBox(QWidget *parent, const char *name, const QString &text, int left, int top,
                          int width, int height)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setMaxLength(std::numeric_limits<int>::max());
    e->setText(text);
    e->setCursorPosition(0);
    placeInTwips(e, left, top, width, height);
    return e;
}

inline QCheckBox *checkBox(QWidget *parent, const char *name, const QString &caption, int left,
                           int top, int width, int height)
{
    auto *c = new QCheckBox(parent);
    c->setObjectName(QLatin1String(name));
    c->setText(caption);
    placeInTwips(c, left, top, width, height);
    return c;
}

} // namespace nimbrel::controls
