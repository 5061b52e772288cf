#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace nimbrel
{

// The serial line to the data logger. Members are named after the ones the acquisition
// cycle drives. Every failure comes back as a text reason; nothing throws.
class SerialPort : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~SerialPort() override = default;

    // A whole number N selects the platform's port N (COMN on Windows, /dev/ttyS(N-1) on
    // Linux); any other text is a device name or path and is used as given.
    virtual bool setCommPort(const QString &port, QString *reason) = 0;
    // The device path that the next open uses.
    virtual QString devicePath() const = 0;
    // "9600,n,8,1": speed, parity letter (n, e, o, m, s), data bits (5-8), stop bits (1, 1.5, 2).
    virtual bool setSettings(const QString &settings, QString *reason) = 0;
    virtual void setSThreshold(int threshold) = 0;
    virtual void setRThreshold(int threshold) = 0;
    virtual bool portOpen() const = 0;
    virtual bool setPortOpen(bool open, QString *reason) = 0;
    // Queues the bytes for sending without waiting for the line.
    virtual bool output(const QByteArray &bytes, QString *reason) = 0;
    // One received byte per read, removed from the receive buffer; empty when none waits.
    virtual QByteArray input() = 0;

signals:
    // Once for each received byte (when RThreshold is 1), and when the transmit buffer
    // has emptied (when SThreshold is 1).
    void onComm();
    // The device went away while open (unplugged, other end closed). The port has already
    // been closed; raised once per loss.
    void deviceLost(const QString &reason);
};

// Maps the COM port setting to a device path: "3" gives the platform's third port, any
// other non-blank text is taken as a device name or path. Empty on failure, with a reason.
QString resolvePortName(const QString &port, QString *reason);

} // namespace nimbrel
