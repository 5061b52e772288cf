#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

// Where every part of one gateway writes its diagnostic lines; the gateway hands each line
// on as its one debugMessage signal, so no part relays another's. While no one listens, a
// part builds no line at all: texts made per packet cost more than the packet's own work.
class DiagnosticSink : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    bool listening() const { return m_listening; }
    void setListening(bool listening) { m_listening = listening; }
    void write(const QString &line)
    {
        if (m_listening)
            emit written(line);
    }

signals:
    void written(const QString &line);

private:
    bool m_listening = false;
};

} // namespace nimbrel
