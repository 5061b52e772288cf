#pragma once

#include "platform/ReadinessWatch.h"
#include "platform/SerialPort.h"

#include <QSerialPort>

namespace nimbrel
{

// SerialPort over QSerialPort. Each read is handed on whole as it arrives. No flow control;
// DTR and RTS are raised at open where the device has them.
class QtSerialPort : public SerialPort
{
    Q_OBJECT
public:
    explicit QtSerialPort(QObject *parent = nullptr);
    ~QtSerialPort() override;

    bool setCommPort(const QString &port, QString *reason) override;
    QString devicePath() const override { return m_path; }
    bool setSpeed(qint32 baudRate, QString *reason) override;
    bool portOpen() const override;
    bool setPortOpen(bool open, QString *reason) override;
    bool output(const QByteArray &bytes, QString *reason) override;
    OpenFailure lastOpenFailure() const override { return m_openFailure; }

    // For an end that runs no destructors: the lock files of the ports open in this process
    // would stay in the shared lock folder, where another user's program cannot remove them.
    static void removeOwnLockFiles();

private:
    bool open(QString *reason);
    void close();
    bool apply(qint32 baudRate, QString *reason);
    void takeOverReading();
    void readDevice();
    void readIncoming();
    void portError(QSerialPort::SerialPortError error);
    void lose(const QString &what);

    QSerialPort m_port;
    QString m_path;
    qint32 m_baudRate = 9600;
    OpenFailure m_openFailure = OpenFailure::None;
    QByteArray m_incoming; // the last read
    // Reads the port's descriptor itself, where QSerialPort's own reader could be set aside.
    int m_fd = -1; // while read here
    ReadinessWatch m_readWatch{
        QSocketNotifier::Read, [](void *port) { static_cast<QtSerialPort *>(port)->readDevice(); },
        this};
};

} // namespace nimbrel
