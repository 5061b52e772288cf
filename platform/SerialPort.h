#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace nimbrel
{

// The serial line to the data logger. Every failure comes back as a text reason; nothing
// throws.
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
    // The speed in baud; the line runs at no parity, 8 data bits, 1 stop bit.
    virtual bool setSpeed(qint32 baudRate, QString *reason) = 0;
    virtual bool portOpen() const = 0;
    // Opening discards whatever the device sent while the port was closed, so that the
    // first read after it is an answer to what is sent from then on.
    virtual bool setPortOpen(bool open, QString *reason) = 0;
    // Queues the bytes for sending without waiting for the line.
    virtual bool output(const QByteArray &bytes, QString *reason) = 0;
    // Why the last open failed, beyond the reason's words.
    enum class OpenFailure { None, Other, InUse, AccessDenied };
    virtual OpenFailure lastOpenFailure() const { return OpenFailure::None; }

signals:
    // Each read as the driver delivers it, never empty.
    void dataRead(const QByteArray &bytes);
    // The device went away while open (unplugged, other end closed). The port has already
    // been closed; raised once per loss.
    void deviceLost(const QString &reason);
};

// Maps the COM port setting to a device path: "3" gives the platform's third port, any
// other non-blank text is taken as a device name or path. Empty on failure, with a reason.
QString resolvePortName(const QString &port, QString *reason);

} // namespace nimbrel
