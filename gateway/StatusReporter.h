#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

class Gateway;
struct PostFailure;
struct StartRefusal;

enum class Severity { Info, Warning, Failure };

// The status texts of a refused Start and of a failed post.
QString startRefusalText(const StartRefusal &refusal);
QString postFailureText(const PostFailure &failure);
// "retry in 10 s", "retry in 5 min".
QString retryText(qint64 ms);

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
