#pragma once

#include "platform/TcpClient.h"
#include "tests/support/EventJournal.h"

#include <QList>

namespace nimbrel::test
{

// A client socket whose server is the test: it records connects and sent bytes, and the
// test makes the connection come up, data arrive, the server close or the attempt fail.
class FakeTcpClient : public TcpClient
{
public:
    struct Target {
        QString host;
        qint32 port = 0;
        bool secure = false;
    };

    explicit FakeTcpClient(EventJournal *journal = nullptr) : m_journal(journal) {}

    QList<Target> connects;
    QList<QByteArray> sent;
    int closeCount = 0;

    void close() override
    {
        record(m_journal, QStringLiteral("socket close"));
        ++closeCount;
        m_received.clear();
    }
    void connectTo(const QString &host, qint32 port, bool secure) override
    {
        record(m_journal, QStringLiteral("socket connect %1:%2%3")
                              .arg(host)
                              .arg(port)
                              .arg(secure ? QStringLiteral(" tls") : QString()));
        connects.append({host, port, secure});
    }
    void sendData(const QByteArray &bytes) override
    {
        record(m_journal, QStringLiteral("socket send ") + QString::number(bytes.size()));
        sent.append(bytes);
    }
    QByteArray getData() override
    {
        const QByteArray all = m_received;
        m_received.clear();
        return all;
    }

    void serverAccepts() { emit connected(); }
    void serverSends(const QByteArray &bytes)
    {
        m_received += bytes;
        emit dataArrival(bytes.size());
    }
    void serverCloses() { emit closed(); }
    void connectionFails(const QString &reason) { emit failed(reason); }

private:
    EventJournal *m_journal;
    QByteArray m_received;
};

} // namespace nimbrel::test
