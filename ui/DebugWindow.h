#pragma once

#include <QWidget>

class QPlainTextEdit;
class QTextCursor;

namespace nimbrel
{

// The Debug window: its box is the diagnostic log, newest message at the top. The operator
// may edit the box, and those edits are part of the log.
class DebugWindow : public QWidget
{
    Q_OBJECT
public:
    // Past this many characters the oldest text, at the bottom, gives way, so that a window
    // left open for weeks cannot grow without end. The box costs about twelve bytes of
    // memory per character it holds, so this keeps a full log within a few MiB.
    static constexpr int kLogBound = 256 * 1024;
    // Text lays out in time that grows with the square of a line's length, so a longer
    // line is shown as several lines of the box that the log still reads as one.
    static constexpr int kDisplayLineLength = 4096;

    explicit DebugWindow(QWidget *parent = nullptr);

    // Puts info and CR LF on top and shows the top. Costs the same however long the log is.
    void putOnTop(const QString &info);
    // The log as text, every line end as CR LF.
    QString logText() const;
    QPlainTextEdit *logBox() const { return m_logBox; }

private:
    void trimToBound();
    void insertLine(QTextCursor &cursor, QStringView line);

    QPlainTextEdit *m_logBox;
};

} // namespace nimbrel
