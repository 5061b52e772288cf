// The service program itself, run as systemd or a shell runs it: a process of its own on
// settings files in a folder, the simulated logger on a pseudo-terminal as its device and the
// local backend on 127.0.0.1 as the service it posts to.

#include "BuildConfig.h"
#include "platform/SystemdNotify.h"
#include "tests/support/NeedTool.h"
#include "tests/support/RealGateway.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using nimbrel::test::expectedPost;
using nimbrel::test::loggerArguments;
using nimbrel::test::Tool;

namespace
{

// systemd's stop waits this long for the service. A build under AddressSanitizer spends part
// of it in the leak check at exit, so there the bound only catches a service that hangs.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kStopBoundMs = 5000;
#else
constexpr qint64 kStopBoundMs = 1000;
#endif

constexpr int kWaitMs = 15000;
// A byte the test sends down the serial line itself; no test uses it as its trigger.
constexpr int kMarker = 90;

// The form encoding written out here, apart from the uplink's, so that a fault there shows.
QByteArray formEncoded(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '*' || b == '-' || b == '.' || b == '_')
            out += char(b);
        else if (b == ' ')
            out += '+';
        else
            out += '%' + QByteArray::number(b, 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

QByteArray formBody(const QList<std::pair<QString, QString>> &fields)
{
    QByteArrayList pairs;
    for (const auto &[name, value] : fields)
        pairs << formEncoded(name) + '=' + formEncoded(value);
    return pairs.join('&');
}

// The settings of one site, as nimbrel.ini and device.ini hold them.
struct Site {
    QString member = QStringLiteral("lab user");
    QString feed = QStringLiteral("site/t1");
    std::optional<QString> passwordLine; // a FEEDPASSWORD line in nimbrel.ini
    QStringList names = {QStringLiteral("temp"), QStringLiteral("rh")};
    // Key to value; PORT is the logger's link unless a test sets it.
    QMap<QString, QString> device = {
        {QStringLiteral("SPEED"), QStringLiteral("9600")},
        {QStringLiteral("INTERVAL"), QStringLiteral("1")},
        {QStringLiteral("TIMEOUT"), QStringLiteral("5")},
        {QStringLiteral("TRIGGER"), QStringLiteral("33")},
        {QStringLiteral("DELIMIT"), QStringLiteral(" 44 ")},
        {QStringLiteral("ENDCODE"), QStringLiteral("13")},
    };
};

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every file of a folder with its bytes, to show that nothing was written there.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    for (const QString &name :
         QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        files.insert(name, readFile(QDir(dir).filePath(name)));
    return files;
}

QByteArray streamId(const QString &path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QByteArray::number(qulonglong(st.st_dev)) + ':' +
           QByteArray::number(qulonglong(st.st_ino));
}

// One run of the service program. What it writes is kept whole.
class Service
{
public:
    Service(const QStringList &arguments, const QProcessEnvironment &environment,
            const QString &errorFile = {},
            const QString &program = QStringLiteral(NIMBREL_SERVICE_PROGRAM))
        : m_errorFile(errorFile)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        if (!errorFile.isEmpty())
            m_process.setStandardErrorFile(errorFile, QIODevice::Append);
        m_process.start();
    }
    ~Service()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    bool started() { return m_process.waitForStarted(kWaitMs); }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    QByteArray errors()
    {
        if (!m_errorFile.isEmpty())
            return readFile(m_errorFile);
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }
    QByteArray everything() { return output() + errors(); }

    // Waits until standard error holds text, or the program has ended without it.
    bool waitForText(const QByteArray &text, int timeoutMs = kWaitMs)
    {
        (void)QTest::qWaitFor(
            [&] { return errors().contains(text) || m_process.state() == QProcess::NotRunning; },
            timeoutMs);
        return errors().contains(text);
    }
    // The exit status, or -1 when the program still runs or did not end by itself. The
    // event loop runs meanwhile, so the tools' output keeps coming in.
    int waitForExit(int timeoutMs = kWaitMs)
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; },
                             timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QString m_errorFile;
    QByteArray m_errors;
    QByteArray m_output;
};

// Stands in for systemd: the datagram socket that $NOTIFY_SOCKET names.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path) : m_path(QFile::encodeName(path))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(m_path.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 &&
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }
    QByteArray path() const { return m_path; }

    // Every message that has arrived so far.
    QByteArrayList messages()
    {
        QByteArrayList all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            all << QByteArray(buf, n);
        return all;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
};

} // namespace

class TestServiceProcess : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString siteDir() const { return path(QStringLiteral("site")); }
    QString link() const { return path(QStringLiteral("tty")); }
    QString dumpDir() const { return path(QStringLiteral("dump")); }

    // The service's environment: no display, no session bus (so the credential store fails
    // at once and never asks anyone), a runtime folder of this test's own for the locks,
    // nothing of systemd's unless a test adds it.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                 "NOTIFY_SOCKET", "JOURNAL_STREAM", "CREDENTIALS_DIRECTORY",
                                 "RUNTIME_DIRECTORY", "NIMBREL_KEYCHAIN_MODULE"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        return env;
    }

    bool writeSite(const Site &site)
    {
        QByteArray feed =
            site.member.toLatin1() + ", MEMBER\r\n" + site.feed.toLatin1() + ", FEEDUSER\r\n";
        if (site.passwordLine)
            feed += site.passwordLine->toLatin1() + ", FEEDPASSWORD\r\n";
        for (int i = 0; i < 5; ++i) {
            const QByteArray slot = QByteArray::number(i);
            feed += (i < site.names.size() ? " 1 " : " 0 ") + QByteArray(", V") + slot +
                    "USED\r\n" + site.names.value(i).toLatin1() + ", V" + slot + "NAME\r\n";
        }
        QMap<QString, QString> device = site.device;
        if (!device.contains(QStringLiteral("PORT")))
            device.insert(QStringLiteral("PORT"), link());
        QByteArray lines;
        for (auto it = device.cbegin(); it != device.cend(); ++it)
            lines += it.value().toLatin1() + ", " + it.key().toLatin1() + "\r\n";
        return writeFile(QDir(siteDir()).filePath(QStringLiteral("nimbrel.ini")), feed) &&
               writeFile(QDir(siteDir()).filePath(QStringLiteral("device.ini")), lines);
    }

    // A password file of the given mode, outside the settings folder.
    QString passwordFile(const QString &password,
                         QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
    {
        const QString file = path(QStringLiteral("feedpassword.txt"));
        return writeFile(file, password.toUtf8() + '\n', permissions) ? file : QString();
    }

    QStringList arguments(quint16 backendPort, const QStringList &more = {}) const
    {
        return QStringList{QStringLiteral("--settings-dir"), siteDir(), QStringLiteral("--backend"),
                           QStringLiteral("http://127.0.0.1:%1/backend").arg(backendPort)} +
               more;
    }

    static std::unique_ptr<Tool> startBackend(const QStringList &arguments, quint16 *port)
    {
        auto backend = std::make_unique<Tool>(QStringLiteral("nimbrel-backend"), arguments);
        const auto listening = backend->waitForLine("LISTENING ");
        *port = listening ? quint16(listening->trimmed().toUInt()) : 0;
        return backend;
    }

    std::unique_ptr<Tool> startLogger(const QString &mode = QStringLiteral("answer"))
    {
        auto logger = std::make_unique<Tool>(QStringLiteral("nimbrel-simlogger"),
                                             loggerArguments(link(), mode));
        return logger->waitForLine("DEVICE ") ? std::move(logger) : nullptr;
    }

    // A logger on the site's device and a backend, as most runs need them; a part that did
    // not start is empty (no logger, port 0), for the test to check.
    struct Rig {
        std::unique_ptr<Tool> logger;
        std::unique_ptr<Tool> backend;
        quint16 port = 0;
    };
    Rig startRig(const QString &loggerMode = QStringLiteral("answer"),
                 const QStringList &backendArguments = {})
    {
        Rig rig;
        rig.logger = startLogger(loggerMode);
        rig.backend = startBackend(backendArguments, &rig.port);
        return rig;
    }

    // The triggers (code 33) the logger has received. It has reported every byte sent to it
    // before it reports the test's own marker, which goes down the same line after them.
    int triggersReceived(Tool &logger)
    {
        const int fd =
            ::open(QFile::encodeName(link()).constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        const char marker = char(kMarker);
        const bool written = ::write(fd, &marker, 1) == 1;
        ::close(fd);
        if (!written || !logger.waitForLine("TRIGGER " + QByteArray::number(kMarker)))
            return -1;
        return logger.countLines("TRIGGER 33");
    }

    // The requests the backend has printed, once the expected number is in.
    static int requestsReceived(Tool &backend, int expected)
    {
        if (expected > 0)
            (void)backend.waitForLine("--- request " + QByteArray::number(expected) + ' ');
        return backend.countLines("--- request ");
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(siteDir()));
        QVERIFY(QDir().mkdir(path(QStringLiteral("run"))));
        QVERIFY(QFile::setPermissions(path(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void cleanup() { m_dir.reset(); }

    // The request as it reaches the backend, byte for byte; the settings files as they were.
    void postsTheFormOfTheSettings_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("password");

        QTest::newRow("two variables") << "lab user"
                                       << "site/t1" << QStringList{"temp", "rh"} << "27.8,45.0"
                                       << "pw";
        QTest::newRow("texts that need escaping")
            << "x&y=z"
            << "rh%~ a+b" << QStringList{"t*1", "a-b.c_d", "q?"} << "-3.5,1e3,7"
            << "p w&=/%";
        QTest::newRow("one variable, empty password") << "member1"
                                                      << "feed1" << QStringList{"temp"} << "21"
                                                      << "";
    }

    void postsTheFormOfTheSettings()
    {
        QFETCH(QString, member);
        QFETCH(QString, feed);
        QFETCH(QStringList, names);
        QFETCH(QString, values);
        QFETCH(QString, password);

        Site site;
        site.member = member;
        site.feed = feed;
        site.names = names;
        QVERIFY(writeSite(site));
        const QMap<QString, QByteArray> before = snapshot(siteDir());
        Tool logger(QStringLiteral("nimbrel-simlogger"),
                    loggerArguments(link(), QStringLiteral("answer"),
                                    {QStringLiteral("--values"), values}));
        QVERIFY(logger.waitForLine("DEVICE "));
        quint16 port = 0;
        const auto backend = startBackend({QStringLiteral("--dump-dir"), dumpDir()}, &port);
        QVERIFY(port != 0);
        const QString file = passwordFile(password);
        QVERIFY(!file.isEmpty());

        Service service(
            arguments(port, {QStringLiteral("--password-file"), file, QStringLiteral("--once")}),
            environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 0);

        QList<std::pair<QString, QString>> fields = {{QStringLiteral("user"), member},
                                                     {QStringLiteral("feed"), feed},
                                                     {QStringLiteral("feedpassword"), password}};
        const QStringList split = values.split(QLatin1Char(','));
        for (qsizetype i = 0; i < names.size(); ++i)
            fields.append({names.at(i), split.value(i)});
        QCOMPARE(readFile(QDir(dumpDir()).filePath(QStringLiteral("request-1.bin"))),
                 expectedPost(formBody(fields)));
        QCOMPARE(triggersReceived(logger), 1);
        QCOMPARE(requestsReceived(*backend, 1), 1);
        QCOMPARE(snapshot(siteDir()), before);
    }

    // The password's sources in their order; whichever gives it, no output shows it.
    void takesThePasswordFromTheFirstSource_data()
    {
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("credential");
        QTest::addColumn<bool>("iniLine");
        QTest::addColumn<QString>("expected");

        const QString file = QStringLiteral("File secret/1");
        const QString credential = QStringLiteral("Credential secret&2");
        const QString ini = QStringLiteral("IniSecret3");
        QTest::newRow("password file") << true << false << false << file;
        QTest::newRow("systemd credential") << false << true << false << credential;
        QTest::newRow("FEEDPASSWORD line") << false << false << true << ini;
        QTest::newRow("file before the others") << true << true << true << file;
        QTest::newRow("credential before the line") << false << true << true << credential;
    }

    void takesThePasswordFromTheFirstSource()
    {
        QFETCH(bool, file);
        QFETCH(bool, credential);
        QFETCH(bool, iniLine);
        QFETCH(QString, expected);
        const QStringList secrets = {QStringLiteral("File secret/1"),
                                     QStringLiteral("Credential secret&2"),
                                     QStringLiteral("IniSecret3")};

        Site site;
        if (iniLine)
            site.passwordLine = secrets.at(2);
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("answer"), {QStringLiteral("--dump-dir"), dumpDir()});
        QVERIFY(logger);
        QVERIFY(port != 0);
        QStringList more = {QStringLiteral("--once")};
        if (file)
            more << QStringLiteral("--password-file") << passwordFile(secrets.at(0));
        QProcessEnvironment env = environment();
        if (credential) {
            // As systemd's LoadCredential= leaves it: a folder of the service's own.
            const QString credentials = path(QStringLiteral("credentials"));
            QVERIFY(QDir().mkdir(credentials));
            QVERIFY(writeFile(QDir(credentials).filePath(QStringLiteral("feedpassword")),
                              secrets.at(1).toUtf8() + '\n', QFile::ReadOwner));
            env.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
        }

        Service service(arguments(port, more), env);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 0);

        const QByteArray request =
            readFile(QDir(dumpDir()).filePath(QStringLiteral("request-1.bin")));
        QVERIFY2(request.contains("&feedpassword=" + formEncoded(expected) + '&'), request);
        // The logged request is there, with a mask where the password stands.
        const QByteArray everything = service.everything();
        QVERIFY2(everything.contains("&feedpassword="), everything);
        for (const QString &secret : secrets) {
            QVERIFY2(!everything.contains(secret.toUtf8()), everything);
            QVERIFY2(!everything.contains(formEncoded(secret)), everything);
        }
    }

    void refusesAPasswordFileOthersMayUse_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("group may read") << 0640;
        QTest::newRow("others may read") << 0604;
        QTest::newRow("group may write") << 0620;
        QTest::newRow("others may write") << 0602;
    }

    void refusesAPasswordFileOthersMayUse()
    {
        QFETCH(int, mode);
        const QString secret = QStringLiteral("Open secret 4");
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString file = passwordFile(secret);
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(mode)) == 0);

        Service service(arguments(port, {QStringLiteral("--password-file"), file}), environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 2);
        const QByteArray errors = service.errors();
        const QByteArray modeText = "mode 0" + QByteArray::number(mode, 8);
        QVERIFY2(errors.contains("Not started: password file " + QFile::encodeName(file)), errors);
        QVERIFY2(errors.contains(modeText), errors);
        QVERIFY2(!service.everything().contains(secret.toUtf8()), service.everything());
        QCOMPARE(triggersReceived(*logger), 0);
        QCOMPARE(requestsReceived(*backend, 0), 0);
    }

    // Settings that Start would refuse end the program at once, with or without --once.
    void refusesSettingsStartWouldRefuse_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("once");
        QTest::addColumn<QString>("expected");

        QTest::newRow("speed") << "SPEED"
                               << "fast" << false
                               << "Not started: Port Speed must be a whole baud rate above 0";
        QTest::newRow("speed, once")
            << "SPEED"
            << "0" << true << "Not started: Port Speed must be a whole baud rate above 0";
        QTest::newRow("interval") << "INTERVAL"
                                  << "-1" << false
                                  << "Not started: Interval (minutes) must be a whole number, 0 "
                                     "or more";
        QTest::newRow("time-out")
            << "TIMEOUT"
            << "0" << true << "Not started: Time Out (s) must be a number of seconds above 0";
        QTest::newRow("trigger") << "TRIGGER"
                                 << "256" << false
                                 << "Not started: Trigger Character must be a code from 0 to 255";
        QTest::newRow("end of data") << "ENDCODE"
                                     << "x" << true
                                     << "Not started: End of data character must be a code from "
                                        "0 to 255";
        QTest::newRow("no port") << "PORT"
                                 << "" << false
                                 << "Not started: COM port must be a port number or device name";
        QTest::newRow("port without a device")
            << "PORT"
            << "missing-tty" << true
            << "Not started: cannot open missing-tty: No such file or directory";
    }

    void refusesSettingsStartWouldRefuse()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, once);
        QFETCH(QString, expected);

        // A device path that is not there, in this test's own folder.
        const QString missing = QStringLiteral("missing-tty");
        expected.replace(missing, path(missing));
        Site site;
        site.device.insert(key, value == missing ? path(value) : value);
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        QStringList more = {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))};
        if (once)
            more << QStringLiteral("--once");

        Service service(arguments(port, more), environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 2);
        const QByteArray errors = service.errors();
        QVERIFY2(errors.contains(expected.toUtf8()), errors);
        QVERIFY2(!errors.contains(" Started\n"), errors);
        QCOMPARE(service.output(), QByteArray());
        QCOMPARE(triggersReceived(*logger), 0);
        QCOMPARE(requestsReceived(*backend, 0), 0);
    }

    // SIGTERM and SIGINT stop it within a second, with a post in flight too.
    void stopsOnASignalWithinASecond_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("backendMode");
        QTest::addColumn<QByteArray>("said");

        QTest::newRow("SIGTERM, idle")
            << int(SIGTERM) << "answer" << QByteArray("Stopping on SIGTERM");
        QTest::newRow("SIGINT, idle")
            << int(SIGINT) << "answer" << QByteArray("Stopping on SIGINT");
        QTest::newRow("SIGTERM, post in flight")
            << int(SIGTERM) << "hang" << QByteArray("Stopping on SIGTERM");
    }

    void stopsOnASignalWithinASecond()
    {
        QFETCH(int, signal);
        QFETCH(QString, backendMode);
        QFETCH(QByteArray, said);

        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("answer"), {QStringLiteral("--mode"), backendMode});
        QVERIFY(logger);
        QVERIFY(port != 0);
        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(QStringLiteral("pw"))}),
                        environment());
        QVERIFY(service.started());
        if (backendMode == QLatin1String("hang"))
            QVERIFY(backend->waitForLine("--- end ---"));
        else
            QVERIFY2(service.waitForText("Total saved: 1"), service.errors());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(::kill(pid_t(service.pid()), signal) == 0);
        QVERIFY(service.process().waitForFinished(5000));
        const qint64 ms = clock.elapsed();
        QVERIFY2(ms < kStopBoundMs,
                 qPrintable(QStringLiteral("ended %1 ms after the signal").arg(ms)));
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), 0);
        QVERIFY2(service.errors().contains(said), service.errors());
    }

    // A stop while the credential store keeps the program waiting (a keyring that waits to
    // be unlocked) ends it as quickly, before it has touched the device.
    void stopsWhileTheStoreKeepsItWaiting()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        NIMBREL_NEED_TOOL(!daemon.isEmpty(), "dbus-daemon", "dbus-daemon");
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        // A bus of this test's own, with nothing on it to start by name.
        const QString config = path(QStringLiteral("bus.conf"));
        QVERIFY(writeFile(config, "<busconfig><type>session</type><listen>unix:dir=" +
                                      QFile::encodeName(m_dir->path()) +
                                      "</listen><policy context=\"default\"><allow "
                                      "send_destination=\"*\" eavesdrop=\"true\"/><allow "
                                      "eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                      "</busconfig>"));
        Tool bus(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1")});
        const auto address = bus.waitForLine("unix:");
        QVERIFY(address);
        const QString busAddress = QStringLiteral("unix:") + QString::fromLocal8Bit(*address);
        Tool secrets(QStringLiteral(NIMBREL_SILENT_SECRETS), {busAddress});
        QVERIFY(secrets.waitForLine("SERVING"));
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);

        // No password file and no credential: the store is asked, and does not answer.
        Service service(arguments(port), env);
        QVERIFY(service.started());
        QVERIFY(secrets.waitForLine("CALL "));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(::kill(pid_t(service.pid()), SIGTERM) == 0);
        QVERIFY(service.process().waitForFinished(10000));
        const qint64 ms = clock.elapsed();
        QVERIFY2(ms < kStopBoundMs,
                 qPrintable(QStringLiteral("ended %1 ms after the signal").arg(ms)));
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), 0);
        QVERIFY2(service.errors().contains("Stopping on SIGTERM"), service.errors());
        QCOMPARE(triggersReceived(*logger), 0);
        QCOMPARE(requestsReceived(*backend, 0), 0);
    }

    // A program without its keychain module beside it: the store fails with a clear word,
    // and the reading still goes out.
    void postsWhenTheKeychainModuleIsMissing()
    {
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString alone = path(QStringLiteral("alone"));
        QVERIFY(QDir().mkdir(alone));
        const QString program = QDir(alone).filePath(QStringLiteral("nimbrelgate-service"));
        QVERIFY(QFile::copy(QStringLiteral(NIMBREL_SERVICE_PROGRAM), program));

        Service service(arguments(port, {QStringLiteral("--once")}), environment(), {}, program);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 0);
        const QByteArray errors = service.errors();
        QVERIFY2(errors.contains("No feed password: ") &&
                     errors.contains("the credential store module cannot be loaded: "),
                 errors);
        QCOMPARE(requestsReceived(*backend, 1), 1);
    }

    void onceEndsWithTheOutcomeOfItsReading_data()
    {
        QTest::addColumn<QString>("loggerMode");
        QTest::addColumn<QStringList>("backendArguments");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QByteArray>("said");

        QTest::newRow("accepted") << "answer" << QStringList() << 0 << 1
                                  << QByteArray("Total saved: 1\n");
        QTest::newRow("401") << "answer" << QStringList{"--status", "401 Unauthorized"} << 1 << 1
                             << QByteArray("Post not accepted: 401 Unauthorized\n");
        QTest::newRow("device silent")
            << "silent" << QStringList() << 1 << 0 << QByteArray("Device not responding\n");
        // No reply in 30 s, a retry 5 s later that waits as long: the limit ends it first.
        QTest::newRow("backend never answers") << "answer" << QStringList{"--mode", "hang"} << 1
                                               << 2 << QByteArray("Not posted within 60 s\n");
    }

    void onceEndsWithTheOutcomeOfItsReading()
    {
        QFETCH(QString, loggerMode);
        QFETCH(QStringList, backendArguments);
        QFETCH(int, exitStatus);
        QFETCH(int, requests);
        QFETCH(QByteArray, said);

        Site site;
        site.device.insert(QStringLiteral("TIMEOUT"), QStringLiteral("1"));
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig(loggerMode, backendArguments);
        QVERIFY(logger);
        QVERIFY(port != 0);

        Service service(
            arguments(port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw")),
                             QStringLiteral("--once")}),
            environment());
        QVERIFY(service.started());
        // Room for the 60 s limit: a real run, in parallel with the other tests.
        QCOMPARE(service.waitForExit(75000), exitStatus);
        QVERIFY2(service.errors().contains(said), service.errors());
        QCOMPARE(triggersReceived(*logger), 1);
        QCOMPARE(requestsReceived(*backend, requests), requests);
    }

    // Every line on standard error; journal priorities when that is the journal's stream,
    // the local time otherwise.
    void writesOneLinePerMessage_data()
    {
        QTest::addColumn<QString>("journalStream"); // "stderr": the stream's own numbers
        QTest::addColumn<bool>("journal");

        QTest::newRow("journal") << "stderr" << true;
        QTest::newRow("no journal") << "" << false;
        QTest::newRow("journal of another stream") << "other" << false;
    }

    void writesOneLinePerMessage()
    {
        QFETCH(QString, journalStream);
        QFETCH(bool, journal);

        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("answer"),
                     {QStringLiteral("--status"), QStringLiteral("401 Unauthorized")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString errorFile = path(QStringLiteral("stderr.txt"));
        const QString otherFile = path(QStringLiteral("other.txt"));
        QVERIFY(writeFile(errorFile, {}));
        QVERIFY(writeFile(otherFile, {}));
        QProcessEnvironment env = environment();
        // Half an hour off every whole-hour zone, so that the offset shows it is the local one.
        env.insert(QStringLiteral("TZ"), QStringLiteral("XST-05:30"));
        if (!journalStream.isEmpty())
            env.insert(QStringLiteral("JOURNAL_STREAM"),
                       QString::fromLatin1(streamId(
                           journalStream == QLatin1String("stderr") ? errorFile : otherFile)));

        // No password from anywhere: a warning; a post the backend refuses: a failure.
        Service service(arguments(port, {QStringLiteral("--once")}), env, errorFile);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 1);
        QCOMPARE(service.output(), QByteArray());

        const QByteArray errors = service.errors();
        QVERIFY2(errors.endsWith('\n'), errors);
        const QByteArrayList lines = errors.chopped(1).split('\n');
        const QByteArray folder = "Settings folder: " + QFile::encodeName(siteDir());
        const QByteArray warning = "No feed password: ";
        const QByteArray failure = "Post not accepted: 401 Unauthorized";
        const QByteArray further = "  Accept-Language: en";
        if (journal) {
            QCOMPARE(lines.first(), "<6>" + folder);
            const QRegularExpression form(QStringLiteral("^<[346]>(\\S|  )"));
            for (const QByteArray &line : lines)
                QVERIFY2(form.match(QString::fromUtf8(line)).hasMatch(), line);
            QVERIFY2(errors.contains("\n<4>" + warning), errors);
            QVERIFY2(errors.contains("\n<3>" + failure + '\n'), errors);
            QVERIFY2(errors.contains("\n<6>" + further + '\n'), errors);
            return;
        }
        const QRegularExpression stamped(
            QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+05:30) (\\S.*)$"));
        const auto first = stamped.match(QString::fromUtf8(lines.first()));
        QVERIFY2(first.hasMatch(), lines.first());
        QCOMPARE(first.captured(2).toUtf8(), folder);
        const QDateTime at = QDateTime::fromString(first.captured(1), Qt::ISODate);
        QVERIFY2(qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 120, lines.first());
        for (const QByteArray &line : lines) {
            const QString text = QString::fromUtf8(line);
            QVERIFY2(stamped.match(text).hasMatch() || text.startsWith(QLatin1String("  ")), line);
            QVERIFY2(!text.startsWith(QLatin1Char('<')), line);
        }
        QVERIFY2(lines.contains(further), errors);
        const auto hasLine = [&](const QByteArray &text, bool whole) {
            for (const QByteArray &line : lines) {
                const auto m = stamped.match(QString::fromUtf8(line));
                if (m.hasMatch() && (whole ? m.captured(2).toUtf8() == text
                                           : m.captured(2).toUtf8().startsWith(text)))
                    return true;
            }
            return false;
        };
        QVERIFY2(hasLine(warning, false), errors);
        QVERIFY2(hasLine(failure, true), errors);
    }

    void notifiesSystemd_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QByteArray>("status");

        QTest::newRow("started and posted")
            << "9600" << 0 << true << QByteArray("STATUS=Total saved: 1");
        QTest::newRow("refused")
            << "fast" << 2 << false
            << QByteArray("STATUS=Not started: Port Speed must be a whole baud rate above 0");
    }

    void notifiesSystemd()
    {
        QFETCH(QString, speed);
        QFETCH(int, exitStatus);
        QFETCH(bool, ready);
        QFETCH(QByteArray, status);
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");

        Site site;
        site.device.insert(QStringLiteral("SPEED"), speed);
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        NotifySocket systemd(path(QStringLiteral("notify")));
        QVERIFY(systemd.isValid());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(systemd.path()));

        Service service(
            arguments(port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw")),
                             QStringLiteral("--once")}),
            env);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), exitStatus);
        // Datagrams on a local socket are all there once their sender has ended.
        const QByteArrayList messages = systemd.messages();
        const QByteArray shown = messages.join(" | ");
        QCOMPARE(messages.count("READY=1"), ready ? 1 : 0);
        QVERIFY2(messages.contains(status), shown);
        if (ready)
            QVERIFY2(messages.indexOf("READY=1") < messages.indexOf(status), shown);
        // The same text as the status line on standard error.
        QVERIFY2(service.errors().contains(' ' + status.mid(7) + '\n'), service.errors());
    }

    // A second program on the same folder, however the folder is spelled, names the first
    // and leaves the device and the backend alone.
    void secondServiceOnTheFolderIsRefused_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("same path") << "site";
        QTest::newRow("trailing separator") << "site/";
        QTest::newRow("through a symbolic link") << "link-to-site";
        QTest::newRow("with a dot") << "site/./";
    }

    void secondServiceOnTheFolderIsRefused()
    {
        QFETCH(QString, spelling);
        QVERIFY(writeSite(Site()));
        QVERIFY(QFile::link(siteDir(), path(QStringLiteral("link-to-site"))));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString password = passwordFile(QStringLiteral("pw"));
        Service first(arguments(port, {QStringLiteral("--password-file"), password}),
                      environment());
        QVERIFY(first.started());
        QVERIFY2(first.waitForText("Total saved: 1"), first.errors());

        const QString folder = path(spelling);
        Service second({QStringLiteral("--settings-dir"), folder, QStringLiteral("--backend"),
                        QStringLiteral("http://127.0.0.1:%1/backend").arg(port),
                        QStringLiteral("--password-file"), password},
                       environment());
        QVERIFY(second.started());
        const int status = second.waitForExit();
        QVERIFY2(status == 1, second.errors());
        const QByteArray errors = second.errors();
        const QByteArray expected = "The gateway already runs from " +
                                    QFile::encodeName(QDir(folder).absolutePath()) + " (process " +
                                    QByteArray::number(first.pid()) + ")\n";
        QVERIFY2(errors.contains(expected), errors);
        // It says where it looked and who runs there, and tries nothing else: no Start, so
        // not even a refused one.
        QCOMPARE(errors.count('\n'), 2);

        ::kill(pid_t(first.pid()), SIGTERM);
        QCOMPARE(first.waitForExit(), 0);
        QCOMPARE(triggersReceived(*logger), 1);
        QCOMPARE(requestsReceived(*backend, 1), 1);
    }

    // The program runs where there is no display: Qt Gui and Widgets stay out of it. The
    // credential store's libraries come with the keychain module beside it, and libsystemd
    // is loaded when a unit asks: a service given its password maps neither.
    void linksNoGuiLibraries()
    {
        const auto linked = [](const QString &file) -> std::optional<QByteArray> {
            QProcess ldd;
            ldd.start(QStringLiteral("ldd"), {file});
            if (!ldd.waitForStarted(kWaitMs) || !ldd.waitForFinished(kWaitMs) ||
                ldd.exitCode() != 0)
                return std::nullopt;
            return ldd.readAllStandardOutput();
        };
        const QString program = QStringLiteral(NIMBREL_SERVICE_PROGRAM);
        const auto libraries = linked(program);
        NIMBREL_NEED_TOOL(libraries, "ldd", "libc-bin");
        for (const char *wanted : {"libQt6Core.so", "libQt6Network.so", "libQt6SerialPort.so"})
            QVERIFY2(libraries->contains(wanted), libraries->constData());
        for (const char *unwanted :
             {"libQt6Gui.so", "libQt6Widgets.so", "libqt6keychain.so", "libsystemd.so"})
            QVERIFY2(!libraries->contains(unwanted), libraries->constData());
        const auto module =
            linked(QFileInfo(program).absolutePath() + QStringLiteral("/nimbrelgate-keychain.so"));
        QVERIFY(module);
        QVERIFY2(module->contains("libqt6keychain.so"), module->constData());
        for (const char *unwanted : {"libQt6Gui.so", "libQt6Widgets.so"})
            QVERIFY2(!module->contains(unwanted), module->constData());
    }
};

QTEST_GUILESS_MAIN(TestServiceProcess)
#include "TestServiceProcess.moc"
