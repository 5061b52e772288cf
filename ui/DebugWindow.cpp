#include "ui/DebugWindow.h"

#include "ui/Controls.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace nimbrel
{

namespace
{

// The user state of a block of the box that goes on with the line of the block before it.
constexpr int kContinuation = 1;
constexpr int kLineStart = -1;

} // namespace

DebugWindow::DebugWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Debug window"));
    setAttribute(Qt::WA_DeleteOnClose);
    controls::useLayoutFont(this);

    m_logBox = new QPlainTextEdit(this);
    m_logBox->setObjectName(QStringLiteral("Text1"));
    m_logBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_logBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_logBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_logBox->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Every message would otherwise stay in the undo history, unbounded.
    m_logBox->setUndoRedoEnabled(false);
    placeInTwips(m_logBox, 120, 120, 5535, 5415);

    resize(twipsSize(this, 5820, 5670));
}

void DebugWindow::putOnTop(const QString &info)
{
    QTextCursor top(m_logBox->document());
    top.movePosition(QTextCursor::Start);
    top.beginEditBlock();
    // A message's lines share a block, joined by line separators (which the log reads as
    // CR LF): a block costs far more memory than the text of a short line.
    QString lines;
    bool hasLine = false;
    const auto addLine = [&](QStringView line) {
        if (hasLine && lines.size() + 1 + line.size() > kDisplayLineLength) {
            insertLine(top, lines);
            lines.clear();
            hasLine = false;
        }
        if (hasLine)
            lines += QChar::LineSeparator;
        lines += line;
        hasLine = true;
    };
    // The line ends the box itself would take: CR LF, CR, LF and the paragraph separator.
    qsizetype start = 0;
    for (qsizetype i = 0; i < info.size(); ++i) {
        const QChar c = info.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n') && c != QChar::ParagraphSeparator)
            continue;
        addLine(QStringView(info).mid(start, i - start));
        if (c == QLatin1Char('\r') && i + 1 < info.size() && info.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    addLine(QStringView(info).mid(start));
    insertLine(top, lines);
    top.endEditBlock();
    trimToBound();
    m_logBox->verticalScrollBar()->setValue(0);
}

void DebugWindow::insertLine(QTextCursor &cursor, QStringView line)
{
    bool first = true;
    do {
        qsizetype piece = std::min<qsizetype>(line.size(), kDisplayLineLength);
        if (piece < line.size() && line.at(piece - 1).isHighSurrogate())
            --piece;
        if (!first) {
            cursor.insertBlock();
            cursor.block().setUserState(kContinuation);
        }
        cursor.insertText(line.left(piece).toString());
        line = line.mid(piece);
        first = false;
    } while (!line.isEmpty());
    // The line's end: what follows starts a line of its own.
    cursor.insertBlock();
    cursor.block().setUserState(kLineStart);
}

void DebugWindow::trimToBound()
{
    QTextDocument *doc = m_logBox->document();
    // characterCount() counts the paragraph separator that ends the last block.
    const int length = doc->characterCount() - 1;
    if (length <= kLogBound)
        return;
    int cutFrom = kLogBound;
    const QTextBlock block = doc->findBlock(cutFrom);
    if (block.position() > 0)
        cutFrom = block.position(); // whole lines give way
    QTextCursor tail(doc);
    tail.setPosition(cutFrom);
    tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    tail.removeSelectedText();
    // The log always ends with a line end, even when one message alone passes the bound.
    if (!doc->lastBlock().text().isEmpty()) {
        tail.movePosition(QTextCursor::End);
        tail.insertBlock();
    }
    doc->lastBlock().setUserState(kLineStart);
}

QString DebugWindow::logText() const
{
    const QTextDocument *doc = m_logBox->document();
    QString text;
    text.reserve(doc->characterCount() * 2);
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        if (block != doc->begin() && block.userState() != kContinuation)
            text += QStringLiteral("\r\n");
        text += block.text();
    }
    // A line break typed inside a line (Shift+Enter) is a line end of the log too.
    text.replace(QChar::LineSeparator, QStringLiteral("\r\n"));
    return text;
}

} // namespace nimbrel
