#include "platform/QtSerialPort.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#endif

namespace nimbrel
{

namespace
{

bool isDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

// QSerialPort takes a bare name like ttyUSB0 to mean /dev/ttyUSB0; reasons name the path
// it actually opens.
QString systemLocation(const QString &name)
{
#ifdef Q_OS_WIN
    return name;
#else
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
#endif
}

enum class Field { Speed, DataBits, Parity, StopBits };

// The one setting a device refused, in words.
QString describe(const LineSettings &s, Field field)
{
    switch (field) {
    case Field::Speed:
        return QStringLiteral("speed %1").arg(s.baudRate);
    case Field::DataBits:
        return QStringLiteral("%1 data bits").arg(int(s.dataBits));
    case Field::Parity:
        switch (s.parity) {
        case QSerialPort::EvenParity:
            return QStringLiteral("even parity");
        case QSerialPort::OddParity:
            return QStringLiteral("odd parity");
        case QSerialPort::MarkParity:
            return QStringLiteral("mark parity");
        case QSerialPort::SpaceParity:
            return QStringLiteral("space parity");
        default:
            return QStringLiteral("no parity");
        }
    case Field::StopBits:
        break;
    }
    switch (s.stopBits) {
    case QSerialPort::OneAndHalfStop:
        return QStringLiteral("1.5 stop bits");
    case QSerialPort::TwoStop:
        return QStringLiteral("2 stop bits");
    default:
        return QStringLiteral("1 stop bit");
    }
}

} // namespace

QString resolvePortName(const QString &port, QString *reason)
{
    const QString name = port.trimmed();
    if (name.isEmpty()) {
        setReason(reason, QStringLiteral("no serial port is set"));
        return {};
    }
    const QStringView digits =
        name.startsWith(u'+') || name.startsWith(u'-') ? QStringView(name).sliced(1) : name;
    const bool wholeNumber =
        !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                         [](QChar c) { return c.isDigit() && c.unicode() < 128; });
    if (!wholeNumber)
        return name;
    bool ok = false;
    const qlonglong number = name.toLongLong(&ok);
    if (!ok || number < 1 || number > 65535) {
        setReason(reason,
                  QStringLiteral("the port number %1 is not between 1 and 65535").arg(name));
        return {};
    }
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(number);
#else
    // COM1 is the first port, which Linux numbers ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
#endif
}

bool parseLineSettings(const QString &text, LineSettings *settings, QString *reason)
{
    const auto refuse = [&](const QString &why) {
        setReason(reason, QStringLiteral("the line settings \"%1\" %2").arg(text, why));
        return false;
    };
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return refuse(QStringLiteral("are not of the form speed,parity,data bits,stop bits "
                                     "(like 9600,n,8,1)"));
    LineSettings parsed;

    const QString speed = fields.at(0).trimmed();
    bool ok = false;
    const int baud = isDigits(speed) ? speed.toInt(&ok) : 0;
    if (speed.isEmpty())
        return refuse(QStringLiteral("have no speed"));
    if (!ok || baud <= 0)
        return refuse(QStringLiteral("have no valid speed: \"%1\" is not a positive whole number")
                          .arg(speed));
    parsed.baudRate = baud;

    const QString parity = fields.at(1).trimmed().toLower();
    if (parity == QLatin1String("n"))
        parsed.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("e"))
        parsed.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("o"))
        parsed.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("m"))
        parsed.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("s"))
        parsed.parity = QSerialPort::SpaceParity;
    else
        return refuse(QStringLiteral("have no valid parity: \"%1\" is not one of n, e, o, m, s")
                          .arg(fields.at(1).trimmed()));

    const QString data = fields.at(2).trimmed();
    if (data == QLatin1String("5"))
        parsed.dataBits = QSerialPort::Data5;
    else if (data == QLatin1String("6"))
        parsed.dataBits = QSerialPort::Data6;
    else if (data == QLatin1String("7"))
        parsed.dataBits = QSerialPort::Data7;
    else if (data == QLatin1String("8"))
        parsed.dataBits = QSerialPort::Data8;
    else
        return refuse(
            QStringLiteral("have no valid data bits: \"%1\" is not 5, 6, 7 or 8").arg(data));

    const QString stop = fields.at(3).trimmed();
    if (stop == QLatin1String("1"))
        parsed.stopBits = QSerialPort::OneStop;
    else if (stop == QLatin1String("1.5"))
        parsed.stopBits = QSerialPort::OneAndHalfStop;
    else if (stop == QLatin1String("2"))
        parsed.stopBits = QSerialPort::TwoStop;
    else
        return refuse(
            QStringLiteral("have no valid stop bits: \"%1\" is not 1, 1.5 or 2").arg(stop));

    if (settings)
        *settings = parsed;
    return true;
}

namespace
{

// Qt tells a held lock file only by its message, and a port opened exclusively elsewhere
// only by EBUSY; both mean another program has it.
SerialPort::OpenFailure classifyOpenFailure(QSerialPort::SerialPortError error,
                                            const QString &message, int savedErrno)
{
    if (error != QSerialPort::PermissionError)
        return SerialPort::OpenFailure::Other;
    if (message.contains(QLatin1String("locking")) || savedErrno == EBUSY ||
        message == QString::fromLocal8Bit(std::strerror(EBUSY)))
        return SerialPort::OpenFailure::InUse;
    return SerialPort::OpenFailure::AccessDenied;
}

// Serial devices are usually open to one group (dialout on Debian); naming it tells the
// operator what to ask for.
QString deviceGroupHint(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    if (const struct group *owner = ::getgrgid(info.st_gid))
        return QStringLiteral(" (only members of the group %1 may use it)")
            .arg(QString::fromLocal8Bit(owner->gr_name));
#else
    Q_UNUSED(path)
#endif
    return {};
}

} // namespace

QtSerialPort::QtSerialPort(QObject *parent) : SerialPort(parent)
{
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialPort::readIncoming);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialPort::portError);
}

QtSerialPort::~QtSerialPort()
{
    // The port's own destructor closes it; nothing of ours may hear about that.
    m_port.disconnect(this);
    close();
}

bool QtSerialPort::setCommPort(const QString &port, QString *reason)
{
    // A NUL cuts the name short where the system reads it, and Qt's lock file is then named
    // for another device and never removed: refused before any lock is taken.
    const auto control = std::find_if(port.begin(), port.end(), [](QChar c) {
        return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0);
    });
    if (control != port.end()) {
        setReason(reason, QStringLiteral("the COM port holds the control character \\x%1, "
                                         "which no device name can hold")
                              .arg(control->unicode(), 2, 16, QLatin1Char('0')));
        return false;
    }
    const QString name = resolvePortName(port, reason);
    if (name.isEmpty())
        return false;
    m_path = systemLocation(name);
    return true;
}

bool QtSerialPort::setSettings(const QString &settings, QString *reason)
{
    LineSettings parsed;
    if (!parseLineSettings(settings, &parsed, reason))
        return false;
    if (m_port.isOpen() && !apply(parsed, settings, reason)) {
        // Leave the line as it was rather than half changed.
        apply(m_settings, m_settingsText, nullptr);
        return false;
    }
    m_settings = parsed;
    m_settingsText = settings;
    return true;
}

bool QtSerialPort::portOpen() const
{
    return m_port.isOpen();
}

bool QtSerialPort::setPortOpen(bool open, QString *reason)
{
    if (!open) {
        close();
        return true;
    }
    if (m_port.isOpen())
        return true;
    return this->open(reason);
}

bool QtSerialPort::open(QString *reason)
{
    if (m_path.isEmpty()) {
        setReason(reason, QStringLiteral("no serial port is set"));
        return false;
    }
    m_port.setPortName(m_path);
    // Open at settings every device takes, then ask for the chosen ones one by one, so a
    // refusal can say which of them the device would not take.
    m_port.setBaudRate(QSerialPort::Baud9600);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    m_openFailure = OpenFailure::None;
    if (!m_port.open(QIODevice::ReadWrite)) {
        const int error = errno;
        m_openFailure = classifyOpenFailure(m_port.error(), m_port.errorString(), error);
        QString why = QStringLiteral("cannot open %1: %2").arg(m_path, m_port.errorString());
        if (m_openFailure == OpenFailure::InUse)
            why = QStringLiteral("%1 is in use by another program").arg(m_path);
        else if (m_openFailure == OpenFailure::AccessDenied)
            why += deviceGroupHint(m_path);
        setReason(reason, why);
        m_port.clearError();
        return false;
    }
    if (!apply(m_settings, m_settingsText, reason)) {
        close();
        return false;
    }
    // Line-powered sensors need DTR and RTS up; a pseudo-terminal or an adapter without
    // them refuses, which is no reason not to talk to it.
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    m_port.clearError();
    // Bytes the device sent before the open are no answer to anything sent now.
    m_port.clear(QSerialPort::Input);
    (void)m_port.readAll();
    return true;
}

bool QtSerialPort::apply(const LineSettings &settings, const QString &text, QString *reason)
{
    const auto refuse = [&](Field field) {
        setReason(reason, QStringLiteral("the serial device %1 refused the line settings "
                                         "\"%2\": cannot set %3 (%4)")
                              .arg(m_path, text, describe(settings, field), m_port.errorString()));
        m_port.clearError();
        return false;
    };
    if (!m_port.setBaudRate(settings.baudRate))
        return refuse(Field::Speed);
    if (!m_port.setDataBits(settings.dataBits))
        return refuse(Field::DataBits);
    if (!m_port.setParity(settings.parity))
        return refuse(Field::Parity);
    if (!m_port.setStopBits(settings.stopBits))
        return refuse(Field::StopBits);
    return true;
}

void QtSerialPort::close()
{
    // Closing a closed QSerialPort raises NotOpenError; check first.
    if (m_port.isOpen())
        m_port.close();
    m_port.clearError();
}

bool QtSerialPort::output(const QByteArray &bytes, QString *reason)
{
    if (!m_port.isOpen()) {
        setReason(reason, QStringLiteral("the serial port is not open"));
        return false;
    }
    if (bytes.isEmpty())
        return true;
    if (m_port.write(bytes) != bytes.size()) {
        setReason(reason,
                  QStringLiteral("cannot send to %1: %2").arg(m_path, m_port.errorString()));
        m_port.clearError();
        return false;
    }
    return true;
}

void QtSerialPort::readIncoming()
{
    // One copy per read, out of the port's buffer into a block of just that size; readAll()
    // would take a 16 KiB block and look for more.
    const qint64 waiting = m_port.bytesAvailable();
    if (waiting <= 0)
        return;
    QByteArray bytes(waiting, Qt::Uninitialized);
    const qint64 got = m_port.read(bytes.data(), waiting);
    if (got <= 0)
        return;
    bytes.truncate(got);
    emit dataRead(bytes);
}

void QtSerialPort::portError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    // QSerialPort repeats a read error without end while the port stays open, and its
    // errno text is often stale: close at once and say what happened in plain words.
    if (!m_port.isOpen())
        return;
    const QString what = error == QSerialPort::ResourceError
                             ? QStringLiteral("it disappeared from the system")
                             : QStringLiteral("reading from it failed");
    close();
    emit deviceLost(QStringLiteral("lost the serial device %1: %2").arg(m_path, what));
}

} // namespace nimbrel
