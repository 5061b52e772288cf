#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

// Where every part of one gateway writes its diagnostic lines; the gateway hands each line
// on as its one debugMessage signal, so no part relays another's.
class DiagnosticSink : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    void write(const QString &line) { emit written(line); }

signals:
    void written(const QString &line);
};

} // namespace nimbrel
