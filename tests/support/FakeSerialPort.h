#pragma once

#include "platform/SerialPort.h"
#include "tests/support/EventJournal.h"

#include <QList>

namespace nimbrel::test
{

// A serial port whose device is the test: it sees every byte written, feeds bytes back one
// per read, and can refuse any step or lose the device on demand.
class FakeSerialPort : public SerialPort
{
public:
    explicit FakeSerialPort(EventJournal *journal = nullptr) : m_journal(journal) {}

    // A non-empty reason makes that step fail with it.
    QString failCommPort;
    QString failSettings;
    QString failOpen;
    QString failOutput;

    QString commPort;
    QString settings;
    int sThreshold = 0;
    int rThreshold = 0;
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
    bool setSettings(const QString &text, QString *reason) override
    {
        record(m_journal, QStringLiteral("port settings ") + text);
        if (!failSettings.isEmpty())
            return fail(failSettings, reason);
        settings = text;
        return true;
    }
    void setSThreshold(int threshold) override
    {
        record(m_journal, QStringLiteral("port sthreshold ") + QString::number(threshold));
        sThreshold = threshold;
    }
    void setRThreshold(int threshold) override
    {
        record(m_journal, QStringLiteral("port rthreshold ") + QString::number(threshold));
        rThreshold = threshold;
    }
    bool portOpen() const override { return m_open; }
    bool setPortOpen(bool open, QString *reason) override
    {
        record(m_journal, open ? QStringLiteral("port open") : QStringLiteral("port close"));
        if (open && !failOpen.isEmpty())
            return fail(failOpen, reason);
        if (open && !m_open)
            ++openCount;
        m_open = open;
        if (!open)
            m_incoming.clear();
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
    QByteArray input() override
    {
        if (m_incoming.isEmpty())
            return {};
        const QByteArray one = m_incoming.left(1);
        m_incoming.remove(0, 1);
        return one;
    }

    // The device sends bytes: one notification per byte, as with a receive threshold of 1.
    void deviceSends(const QByteArray &bytes)
    {
        if (!m_open)
            return;
        for (qsizetype i = 0; i < bytes.size() && m_open; ++i) {
            m_incoming.append(bytes[i]);
            emit onComm();
        }
    }
    // A notification with nothing waiting, like the one after the transmit buffer empties.
    void sendNotification() { emit onComm(); }
    // The device goes away: the port is closed, then the loss is told once.
    void loseDevice(const QString &reason)
    {
        m_open = false;
        m_incoming.clear();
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
    QByteArray m_incoming;
};

} // namespace nimbrel::test
