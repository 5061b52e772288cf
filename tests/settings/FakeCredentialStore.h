#pragma once

#include "platform/CredentialStore.h"

#include <QList>
#include <QMap>
#include <QStringList>

namespace nimbrel::test
{

// A store that answers only when the test says so, so that each answer arrives as its own
// event, after the request, as a real store's does.
class FakeCredentialStore : public CredentialStore
{
    Q_OBJECT
public:
    struct Write {
        QString service;
        QString key;
        QString text;
    };

    QMap<QString, QString> entries; // "service/key" -> text
    QList<Write> writes;            // every write asked for, oldest first
    int reads = 0;

    void write(const QString &service, const QString &key, const QString &text) override
    {
        writes.append({service, key, text});
        m_unanswered.append(writes.last());
    }
    void read(const QString &, const QString &) override { ++reads; }

    int unansweredWrites() const { return int(m_unanswered.size()); }

    // Answers every write not answered yet: stores it, or refuses it with reason.
    void answerWrites(bool ok = true, const QString &reason = QString())
    {
        const QList<Write> pending = std::exchange(m_unanswered, {});
        for (const Write &w : pending) {
            if (ok)
                entries.insert(w.service + QLatin1Char('/') + w.key, w.text);
            emit writeFinished(ok, reason);
        }
    }
    void answerRead(ReadStatus status, const QString &text, const QString &reason = QString())
    {
        emit readFinished(status, text, reason);
    }

private:
    QList<Write> m_unanswered;
};

} // namespace nimbrel::test
