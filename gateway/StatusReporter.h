#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

class Gateway;

enum class Severity { Info, Warning, Failure };

// The gateway's events and the settings files' outcomes in the operator's words: the
// status texts that the window's status area and the service's output show.
class StatusReporter : public QObject
{
    Q_OBJECT
public:
    explicit StatusReporter(Gateway &gateway, QObject *parent = nullptr);

signals:
    void status(const QString &text, nimbrel::Severity severity);

private:
    Gateway &m_gateway;
};

} // namespace nimbrel
