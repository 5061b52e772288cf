#pragma once

#include "platform/SerialPort.h"

#include <QSerialPort>

namespace nimbrel
{

// The line settings of the "9600,n,8,1" form.
struct LineSettings {
    qint32 baudRate = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
};

// Parses "speed,parity,data bits,stop bits"; blanks around each field are ignored. False
// with a reason naming the field when the text cannot be taken.
bool parseLineSettings(const QString &text, LineSettings *settings, QString *reason);

// SerialPort over QSerialPort. Everything received is queued here and handed out one byte
// per input(), with one onComm() per byte, so that an end-of-data byte ends a packet
// wherever it falls in what the driver delivers. No flow control; DTR and RTS are raised
// at open where the device has them.
class QtSerialPort : public SerialPort
{
    Q_OBJECT
public:
    explicit QtSerialPort(QObject *parent = nullptr);
    ~QtSerialPort() override;

    bool setCommPort(const QString &port, QString *reason) override;
    QString devicePath() const override { return m_path; }
    bool setSettings(const QString &settings, QString *reason) override;
    void setSThreshold(int threshold) override { m_sThreshold = threshold; }
    void setRThreshold(int threshold) override { m_rThreshold = threshold; }
    bool portOpen() const override;
    bool setPortOpen(bool open, QString *reason) override;
    bool output(const QByteArray &bytes, QString *reason) override;
    QByteArray input() override;

    // Received bytes not yet taken by input().
    qsizetype bytesWaiting() const { return m_received.size() - m_head; }

private:
    bool open(QString *reason);
    void close();
    bool apply(const LineSettings &settings, const QString &text, QString *reason);
    void readIncoming();
    void transmitted();
    void portError(QSerialPort::SerialPortError error);
    void notify(int count);

    QSerialPort m_port;
    QString m_path;
    QString m_settingsText = QStringLiteral("9600,n,8,1");
    LineSettings m_settings;
    int m_sThreshold = 0;
    int m_rThreshold = 0;
    // Received bytes from m_head on wait for input().
    QByteArray m_received;
    qsizetype m_head = 0;
    // Notifications owed to onComm() listeners.
    int m_owed = 0;
    bool m_notifying = false;
};

} // namespace nimbrel
