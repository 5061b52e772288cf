#pragma once

#include <QWidget>

class QLabel;

namespace nimbrel
{

// The Help window: one label with the fixed help text.
class HelpWindow : public QWidget
{
    Q_OBJECT
public:
    explicit HelpWindow(QWidget *parent = nullptr);

    // The 21 lines joined by CR LF; line 10 names the built-in Backend Location.
    static QString helpText();
    // Replaces the label's text with the help text, so writing it again changes nothing.
    void writeHelpText();
    QLabel *label() const { return m_helpText; }

private:
    QLabel *m_helpText;
};

} // namespace nimbrel
