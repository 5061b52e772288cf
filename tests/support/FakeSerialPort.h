#pragma once

#include "platform/SerialPort.h"
#include "tests/support/EventJournal.h"

#include <QList>

namespace nimbrel::test
{

// A serial port whose device is the test: it sees every byte written, feeds bytes back in
// reads of the sizes it is told, and can refuse any step or lose the device on demand.
class FakeSerialPort : public SerialPort
{
public:
    explicit FakeSerialPort(EventJournal *journal = nullptr) : m_journal(journal) {}

    // A non-empty reason makes that step fail with it.
    QString failCommPort;
    QString failSpeed;
    QString failOpen;
    QString failOutput;
    OpenFailure failOpenAs = OpenFailure::Other;

    QString commPort;
    qint32 speed = 0;
    QList<QByteArray> written;
    int openCount = 0;

    bool setCommPort(const QString &port, QString *reason) override
    {
        record(m_journal, QStringLiteral("port commPort ") + port);
        if (!failCommPort.isEmpty())
            return fail(failCommPort, reason);
        commPort = port;
        return true;
    }
    QString devicePath() const override
    {
        return commPort.startsWith(u'/') ? commPort : QStringLiteral("/dev/fake") + commPort;
    }
    bool setSpeed(qint32 baudRate, QString *reason) override
    {
        record(m_journal, QStringLiteral("port speed %1").arg(baudRate));
        if (!failSpeed.isEmpty())
            return fail(failSpeed, reason);
        speed = baudRate;
        return true;
    }
    bool portOpen() const override { return m_open; }
    bool setPortOpen(bool open, QString *reason) override
    {
        record(m_journal, open ? QStringLiteral("port open") : QStringLiteral("port close"));
        m_openFailure = OpenFailure::None;
        if (open && !failOpen.isEmpty()) {
            m_openFailure = failOpenAs;
            return fail(failOpen, reason);
        }
        if (open && !m_open)
            ++openCount;
        m_open = open;
        return true;
    }
    bool output(const QByteArray &bytes, QString *reason) override
    {
        record(m_journal, QStringLiteral("port output ") + QString::fromLatin1(bytes.toHex()));
        if (!m_open)
            return fail(QStringLiteral("Port not open"), reason);
        if (!failOutput.isEmpty())
            return fail(failOutput, reason);
        written.append(bytes);
        return true;
    }
    OpenFailure lastOpenFailure() const override { return m_openFailure; }

    // The device sends bytes, one byte per read.
    void deviceSends(const QByteArray &bytes)
    {
        for (qsizetype i = 0; i < bytes.size() && m_open; ++i)
            emit dataRead(bytes.mid(i, 1));
    }
    // The device sends bytes that arrive as one read.
    void deviceWrites(const QByteArray &bytes)
    {
        if (m_open && !bytes.isEmpty())
            emit dataRead(bytes);
    }
    // The device goes away: the port is closed, then the loss is told once.
    void loseDevice(const QString &reason)
    {
        m_open = false;
        emit deviceLost(reason);
    }

private:
    bool fail(const QString &why, QString *reason)
    {
        if (reason)
            *reason = why;
        return false;
    }

    EventJournal *m_journal;
    bool m_open = false;
    OpenFailure m_openFailure = OpenFailure::None;
};

} // namespace nimbrel::test
