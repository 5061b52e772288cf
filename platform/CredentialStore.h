#pragma once

#include <QObject>
#include <QString>

namespace nimbrel
{

// The user's secret store. Requests are asynchronous; each is answered once by a signal.
// Failures (no store, locked, no session bus) come back quickly as a text reason, and a
// secret is never written anywhere else instead.
class CredentialStore : public QObject
{
    Q_OBJECT
public:
    enum class ReadStatus { Found, NotFound, Failed };
    Q_ENUM(ReadStatus)

    using QObject::QObject;
    ~CredentialStore() override = default;

    // Stores text under service/key, replacing what the entry held.
    virtual void write(const QString &service, const QString &key, const QString &text) = 0;
    virtual void read(const QString &service, const QString &key) = 0;

    // Waits for one read in a local event loop. Only for start-up, before any window or
    // handler exists; gives Failed with a reason when no answer comes within timeoutMs.
    ReadStatus readBlocking(const QString &service, const QString &key, int timeoutMs,
                            QString *text, QString *reason);

signals:
    void readFinished(nimbrel::CredentialStore::ReadStatus status, const QString &text,
                      const QString &reason);
    void writeFinished(bool ok, const QString &reason);
};

} // namespace nimbrel
