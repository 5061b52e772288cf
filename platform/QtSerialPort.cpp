#include "platform/QtSerialPort.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel
{

namespace
{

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

// How the line's settings read in a refusal: the speed, no parity, 8 data bits, 1 stop bit.
QString lineSettingsText(qint32 baudRate)
{
    return QString::number(baudRate) + QStringLiteral(",n,8,1");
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

// Where Qt may have put the lock file of a port.
QStringList lockFilePaths(const QString &portName)
{
    QString name = portName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return {QStringLiteral("/var/lock/LCK..") + name, QStringLiteral("/run/lock/LCK..") + name};
}

// Qt's lock file of a program that ended without closing the port is taken over by the next
// one, unless another user left it in the shared lock folder, which only its owner may empty.
// Then no program has the port and none can open it: say so, and whose file it is.
QString staleLockText(const QString &portName)
{
#ifdef Q_OS_UNIX
    for (const QString &path : lockFilePaths(portName)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = file.readLine(32).trimmed().toLongLong(&ok);
        if (!ok || pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            return {};
        struct stat info {
        };
        QString owner;
        if (::fstat(file.handle(), &info) == 0) {
            const struct passwd *user = ::getpwuid(info.st_uid);
            owner = user ? QString::fromLocal8Bit(user->pw_name) : QString::number(info.st_uid);
        }
        return QStringLiteral("the lock file %1 of process %2, which has ended, keeps it; only "
                              "%3 may remove it")
            .arg(path, QString::number(pid), owner.isEmpty() ? QStringLiteral("its owner") : owner);
    }
#else
    Q_UNUSED(portName)
#endif
    return {};
}

std::vector<const QtSerialPort *> &livePorts()
{
    static std::vector<const QtSerialPort *> ports;
    return ports;
}

} // namespace

void QtSerialPort::removeOwnLockFiles()
{
#ifdef Q_OS_UNIX
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QtSerialPort *port : livePorts()) {
        if (!port->m_port.isOpen())
            continue;
        for (const QString &path : lockFilePaths(port->m_port.portName())) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readLine(32).trimmed() == self) {
                file.close();
                QFile::remove(path);
            }
        }
    }
#endif
}

QtSerialPort::QtSerialPort(QObject *parent) : SerialPort(parent)
{
    livePorts().push_back(this);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialPort::readIncoming);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialPort::portError);
}

QtSerialPort::~QtSerialPort()
{
    // The port's own destructor closes it; nothing of ours may hear about that.
    m_port.disconnect(this);
    close();
    std::erase(livePorts(), this);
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

bool QtSerialPort::setSpeed(qint32 baudRate, QString *reason)
{
    if (baudRate <= 0) {
        setReason(reason, QStringLiteral("the line settings \"%1\" have no valid speed: \"%2\" is "
                                         "not a positive whole number")
                              .arg(lineSettingsText(baudRate))
                              .arg(baudRate));
        return false;
    }
    if (m_port.isOpen() && !apply(baudRate, reason)) {
        // Leave the line as it was rather than half changed.
        apply(m_baudRate, nullptr);
        return false;
    }
    m_baudRate = baudRate;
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
        const QString stale =
            m_openFailure == OpenFailure::InUse ? staleLockText(m_port.portName()) : QString();
        if (!stale.isEmpty())
            why = QStringLiteral("cannot open %1: %2").arg(m_path, stale);
        else if (m_openFailure == OpenFailure::InUse)
            why = QStringLiteral("%1 is in use by another program").arg(m_path);
        else if (m_openFailure == OpenFailure::AccessDenied)
            why += deviceGroupHint(m_path);
        setReason(reason, why);
        m_port.clearError();
        return false;
    }
    if (!apply(m_baudRate, reason)) {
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
    takeOverReading();
    return true;
}

// QSerialPort reads into a ring buffer of its own, then says so by a signal, and the bytes are
// copied out of it: three steps for each read, where one read into a kept block will do. Its
// reader is a notifier of its own; where it is found, it is set aside and the descriptor read
// here. Where it is not (another Qt), the bytes keep coming through readyRead.
void QtSerialPort::takeOverReading()
{
#ifdef Q_OS_UNIX
    const qintptr fd = m_port.handle();
    if (fd < 0)
        return;
    bool found = false;
    for (QSocketNotifier *notifier :
         m_port.findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly)) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == fd) {
            notifier->setEnabled(false);
            found = true;
        }
    }
    if (!found)
        return;
    m_fd = int(fd);
    m_readWatch.setSocket(m_fd);
    m_readWatch.setEnabled(true);
#endif
}

void QtSerialPort::readDevice()
{
#ifdef Q_OS_UNIX
    constexpr qsizetype kBlock = 16384;
    const int fd = m_fd;
    // The block is kept from read to read; a read that a listener kept takes a new one.
    m_incoming.resize(kBlock);
    ssize_t n;
    do {
        n = ::read(fd, m_incoming.data(), size_t(kBlock));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_incoming.truncate(n);
        emit dataRead(m_incoming);
        return;
    }
    const int error = errno;
    m_incoming.clear();
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return;
    // With a minimum of no bytes the line may return at once with nothing; that is a loss
    // only where it has hung up (its other end closed, a USB adapter pulled out).
    if (n == 0) {
        pollfd line{fd, POLLIN, 0};
        if (::poll(&line, 1, 0) != 1 || !(line.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return;
    }
    lose(n < 0 && (error == ENODEV || error == ENXIO)
             ? QStringLiteral("it disappeared from the system")
             : QStringLiteral("reading from it failed"));
#endif
}

bool QtSerialPort::apply(qint32 baudRate, QString *reason)
{
    const auto refuse = [&](const QString &what) {
        setReason(reason, QStringLiteral("the serial device %1 refused the line settings "
                                         "\"%2\": cannot set %3 (%4)")
                              .arg(m_path, lineSettingsText(baudRate), what, m_port.errorString()));
        m_port.clearError();
        return false;
    };
    if (!m_port.setBaudRate(baudRate))
        return refuse(QStringLiteral("speed %1").arg(baudRate));
    if (!m_port.setDataBits(QSerialPort::Data8))
        return refuse(QStringLiteral("8 data bits"));
    if (!m_port.setParity(QSerialPort::NoParity))
        return refuse(QStringLiteral("no parity"));
    if (!m_port.setStopBits(QSerialPort::OneStop))
        return refuse(QStringLiteral("1 stop bit"));
    return true;
}

void QtSerialPort::close()
{
    m_readWatch.setEnabled(false);
    m_fd = -1;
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
    // One copy per read, out of the port's buffer into a block kept from read to read;
    // readAll() would take a 16 KiB block and look for more. A read that a listener kept stays
    // as it was: the resize then takes a new block.
    const qint64 waiting = m_port.bytesAvailable();
    if (waiting <= 0)
        return;
    m_incoming.resize(waiting);
    const qint64 got = m_port.read(m_incoming.data(), waiting);
    if (got <= 0)
        return;
    m_incoming.truncate(got);
    emit dataRead(m_incoming);
}

void QtSerialPort::portError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    // QSerialPort repeats a read error without end while the port stays open, and its
    // errno text is often stale: close at once and say what happened in plain words.
    if (!m_port.isOpen())
        return;
    lose(error == QSerialPort::ResourceError ? QStringLiteral("it disappeared from the system")
                                             : QStringLiteral("reading from it failed"));
}

void QtSerialPort::lose(const QString &what)
{
    close();
    emit deviceLost(QStringLiteral("lost the serial device %1: %2").arg(m_path, what));
}

} // namespace nimbrel
