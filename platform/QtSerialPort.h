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
    bool setSettings(const QString &settings, QString *reason) override;
    bool portOpen() const override;
    bool setPortOpen(bool open, QString *reason) override;
    bool output(const QByteArray &bytes, QString *reason) override;
    OpenFailure lastOpenFailure() const override { return m_openFailure; }

private:
    bool open(QString *reason);
    void close();
    bool apply(const LineSettings &settings, const QString &text, QString *reason);
    void readIncoming();
    void portError(QSerialPort::SerialPortError error);

    QSerialPort m_port;
    QString m_path;
    QString m_settingsText = QStringLiteral("9600,n,8,1");
    LineSettings m_settings;
    OpenFailure m_openFailure = OpenFailure::None;
};

} // namespace nimbrel
