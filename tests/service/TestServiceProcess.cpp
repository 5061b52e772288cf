// The service program itself, run as systemd or a shell runs it: a process of its own on
// settings files in a folder, the simulated logger on a pseudo-terminal as its device and the
// local backend on 127.0.0.1 as the service it posts to.

#include "BuildConfig.h"
#include "platform/SystemdNotify.h"
#include "tests/support/NeedTool.h"
#include "tests/support/RealGateway.h"
#include "tests/support/ServiceProcess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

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
// Hostile input ends the program within this, and it stays under kHostileMemory.
constexpr qint64 kHostileBoundMs = 2000;
constexpr qint64 kHostileMemory = 100 * 1024 * 1024;

// The end of the journal line of a packet the logger sends and the backend takes.
const QByteArray kPosted = " temp=27.8 rh=45.0: 200 OK\n";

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

// One run of the service program, or of another program given in its place.
class Service : public ServiceProcess
{
public:
    Service(const QStringList &arguments, const QProcessEnvironment &environment,
            const QString &errorFile = {},
            const QString &program = QStringLiteral(NIMBREL_SERVICE_PROGRAM))
        : ServiceProcess(program, arguments, environment, errorFile)
    {
    }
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

// The environment that holds a service to kHostileMemory under AddressSanitizer, whose own
// bound it is (its shadow memory needs far more address space than any limit would leave).
QProcessEnvironment boundedEnvironment(QProcessEnvironment env)
{
#if defined(__SANITIZE_ADDRESS__)
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               asan + (asan.isEmpty() ? "" : ":") +
                   QStringLiteral("hard_rss_limit_mb=%1").arg(kHostileMemory >> 20));
#endif
    return env;
}

// The service under GNU time, which writes its peak resident size (in KiB) to report; in a
// plain build also under a limit on its data, so that a fault fails the test, not the
// machine.
QStringList boundedArguments(const QString &report, const QStringList &arguments)
{
    QStringList wrapped = {QStringLiteral("-o"), report, QStringLiteral("-f"),
                           QStringLiteral("%M")};
#if !defined(__SANITIZE_ADDRESS__)
    wrapped << QStringLiteral("prlimit") << QStringLiteral("--data=%1").arg(4 * kHostileMemory)
            << QStringLiteral("--");
#endif
    return wrapped << QStringLiteral(NIMBREL_SERVICE_PROGRAM) << arguments;
}

const QString kBoundedProgram = QStringLiteral("/usr/bin/time");

// The peak the report gives, in bytes; -1 when there is none.
qint64 peakMemory(const QString &report)
{
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArrayList lines = file.readAll().trimmed().split('\n');
    bool ok = false;
    const qint64 kib = lines.last().trimmed().toLongLong(&ok);
    return ok ? kib * 1024 : -1;
}

// Whether the program has put its handler on the signal: from then on its own code runs.
bool catchesSigterm(qint64 pid, int signal = SIGTERM)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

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
    // at once and never asks anyone), a runtime folder of this test's own (as a desktop session
    // has one), nothing of systemd's unless a test adds it.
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

    std::unique_ptr<Tool> startLogger(const QString &mode = QStringLiteral("answer"),
                                      const QStringList &extra = {})
    {
        auto logger = std::make_unique<Tool>(QStringLiteral("nimbrel-simlogger"),
                                             loggerArguments(link(), mode, extra));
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
                 const QStringList &backendArguments = {}, const QStringList &loggerExtra = {})
    {
        Rig rig;
        rig.logger = startLogger(loggerMode, loggerExtra);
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

    // As systemd runs the service: standard error the journal's stream (errorFile, empty)
    // and $NOTIFY_SOCKET naming systemd's stand-in.
    struct Unit {
        Unit(const QString &errorFile, const QString &socketPath)
            : errorFile(errorFile), systemd(socketPath)
        {
        }
        QString errorFile;
        NotifySocket systemd;
        QProcessEnvironment env;
    };

    // The environment of a service whose standard error is the journal's stream, kept in
    // errorFile; none when the file cannot be made.
    std::optional<QProcessEnvironment> journalEnvironment(const QString &errorFile)
    {
        if (!writeFile(errorFile, {}))
            return std::nullopt;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("JOURNAL_STREAM"), QString::fromLatin1(streamId(errorFile)));
        return env;
    }

    // A service whose standard error is the journal's stream, kept in stderr.txt; null when
    // that file cannot be made.
    std::unique_ptr<Service> underJournal(const QStringList &arguments)
    {
        const QString errorFile = path(QStringLiteral("stderr.txt"));
        const auto journal = journalEnvironment(errorFile);
        if (!journal)
            return nullptr;
        return std::make_unique<Service>(arguments, *journal, errorFile);
    }

    // Null when the journal's file or the notify socket cannot be made.
    std::unique_ptr<Unit> asUnit()
    {
        auto unit = std::make_unique<Unit>(path(QStringLiteral("stderr.txt")),
                                           path(QStringLiteral("notify")));
        const auto journal = journalEnvironment(unit->errorFile);
        if (!unit->systemd.isValid() || !journal)
            return nullptr;
        unit->env = *journal;
        unit->env.insert(QStringLiteral("NOTIFY_SOCKET"),
                         QString::fromLocal8Bit(unit->systemd.path()));
        return unit;
    }

    // A session bus of this test's own, with nothing on it to start by name; address stays
    // empty when it did not start.
    std::unique_ptr<Tool> startSessionBus(const QString &daemon, QString *address)
    {
        const QString config = path(QStringLiteral("bus.conf"));
        if (!writeFile(config, "<busconfig><type>session</type><listen>unix:dir=" +
                                   QFile::encodeName(m_dir->path()) +
                                   "</listen><policy context=\"default\"><allow "
                                   "send_destination=\"*\" eavesdrop=\"true\"/><allow "
                                   "eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                   "</busconfig>"))
            return nullptr;
        auto bus = std::make_unique<Tool>(
            daemon, QStringList{QStringLiteral("--config-file=") + config,
                                QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (const auto line = bus->waitForLine("unix:"))
            *address = QStringLiteral("unix:") + QString::fromLocal8Bit(*line);
        return bus;
    }

    // A keyring of the test's own on the bus that env names, unlocked with its password on
    // standard input.
    static bool startKeyring(QProcess &keyring, const QString &daemon,
                             const QProcessEnvironment &env)
    {
        keyring.setProcessEnvironment(env);
        keyring.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                               QStringLiteral("--components=secrets")});
        if (!keyring.waitForStarted(kWaitMs))
            return false;
        keyring.write("test");
        const bool written = keyring.waitForBytesWritten(kWaitMs);
        keyring.closeWriteChannel();
        return written;
    }

    // The feed password put into that keyring as the window puts it; empty when stored, else
    // the store's words.
    static QByteArray storePassword(const QProcessEnvironment &env, const QString &password)
    {
        QProcess store;
        store.setProcessEnvironment(env);
        store.start(QStringLiteral(NIMBREL_STORE_SECRET),
                    {QStringLiteral("NimbrelGate"), QStringLiteral("FEEDPASSWORD"), password});
        if (!store.waitForFinished(kWaitMs))
            return "the password was not stored in time";
        if (store.exitStatus() == QProcess::NormalExit && store.exitCode() == 0)
            return {};
        return "the password was not stored: " + store.readAllStandardError();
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
        // --verbose: the request copy is logged too, and must not show the password.
        QStringList more = {QStringLiteral("--once"), QStringLiteral("--verbose")};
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
        // Once, and in no other words.
        QCOMPARE(errors.count(expected.toUtf8()), 1);
        QVERIFY2(!errors.contains("Start refused"), errors);
        QVERIFY2(!errors.contains(" Started\n"), errors);
        QCOMPARE(service.output(), QByteArray());
        QCOMPARE(triggersReceived(*logger), 0);
        QCOMPARE(requestsReceived(*backend, 0), 0);
    }

    // A settings file that is not in the folder (copied under another name, say) is named
    // as a warning, before whatever its start-up texts lead to.
    void namesAMissingSettingsFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QByteArray>("after"); // what follows the warning
        QTest::newRow("nimbrel.ini")
            << "nimbrel.ini" << 1 << QByteArray("<4>Data packet does not match variables defined.");
        QTest::newRow("device.ini")
            << "device.ini" << 2
            << QByteArray("<3>Not started: COM port must be a port number or device name");
    }

    void namesAMissingSettingsFile()
    {
        QFETCH(QString, file);
        QFETCH(int, exitStatus);
        QFETCH(QByteArray, after);
        QVERIFY(writeSite(Site()));
        const QString missing = QDir(siteDir()).filePath(file);
        QVERIFY(QFile::remove(missing));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const auto service = underJournal(
            arguments(port, {QStringLiteral("--once"), QStringLiteral("--password-file"),
                             passwordFile(QStringLiteral("pw"))}));
        QVERIFY(service && service->started());
        const int status = service->waitForExit();
        const QByteArray errors = service->errors();
        QVERIFY2(status == exitStatus, errors);
        const QByteArray warning = "\n<4>" + file.toLatin1() + " not found at " +
                                   QFile::encodeName(missing) +
                                   "; its settings keep their start-up texts\n";
        const qsizetype at = errors.indexOf(warning);
        QVERIFY2(at >= 0, errors);
        QCOMPARE(errors.count(warning), 1);
        QVERIFY2(errors.indexOf(after) > at, errors);
    }

    // A settings folder that cannot be used ends the program before anything else.
    void refusesASettingsFolderItCannotUse_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // DIR stands for the folder named
        QTest::newRow("missing") << "missing"
                                 << "Not started: settings folder DIR does not exist";
        QTest::newRow("a file") << "file"
                                << "Not started: settings folder DIR is not a folder";
        QTest::newRow("not readable")
            << "closed"
            << "Not started: settings folder DIR cannot be read: Permission denied";
    }

    void refusesASettingsFolderItCannotUse()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        if (kind == QLatin1String("closed") && ::geteuid() == 0)
            QSKIP("root reads any folder");
        const QString dir = path(kind);
        if (kind == QLatin1String("file"))
            QVERIFY(writeFile(dir, "PORT\r\n"));
        if (kind == QLatin1String("closed")) {
            QVERIFY(QDir().mkdir(dir));
            QVERIFY(QFile::setPermissions(dir, QFile::ExeOwner));
        }
        Service service({QStringLiteral("--settings-dir"), dir, QStringLiteral("--once")},
                        environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 2);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray errors = service.errors();
        expected.replace(QStringLiteral("DIR"), dir);
        QVERIFY2(errors.endsWith(expected.toUtf8() + '\n'), errors);
        QCOMPARE(errors.count(expected.toUtf8()), 1);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("missing"))));
    }

    // SIGTERM and SIGINT stop it within a second, with a post in flight too; with --once,
    // a stop before its reading was accepted is the failure that it is.
    void stopsOnASignalWithinASecond_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("backendMode");
        QTest::addColumn<bool>("once");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("said");

        QTest::newRow("SIGTERM, idle")
            << int(SIGTERM) << "answer" << false << 0 << QByteArray("Stopping on SIGTERM");
        QTest::newRow("SIGINT, idle")
            << int(SIGINT) << "answer" << false << 0 << QByteArray("Stopping on SIGINT");
        QTest::newRow("SIGTERM, post in flight")
            << int(SIGTERM) << "hang" << false << 0 << QByteArray("Stopping on SIGTERM");
        QTest::newRow("SIGTERM, --once, post in flight")
            << int(SIGTERM) << "hang" << true << 1 << QByteArray("given up");
    }

    void stopsOnASignalWithinASecond()
    {
        QFETCH(int, signal);
        QFETCH(QString, backendMode);
        QFETCH(bool, once);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, said);

        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("answer"), {QStringLiteral("--mode"), backendMode});
        QVERIFY(logger);
        QVERIFY(port != 0);
        QStringList more = {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))};
        if (once)
            more << QStringLiteral("--once");
        Service service(arguments(port, more), environment());
        QVERIFY(service.started());
        if (backendMode == QLatin1String("hang"))
            QVERIFY(backend->waitForLine("--- end ---"));
        else
            QVERIFY2(service.waitForText(kPosted), service.errors());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(::kill(pid_t(service.pid()), signal) == 0);
        QVERIFY(service.process().waitForFinished(5000));
        const qint64 ms = clock.elapsed();
        QVERIFY2(ms < kStopBoundMs,
                 qPrintable(QStringLiteral("ended %1 ms after the signal").arg(ms)));
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), exitCode);
        QVERIFY2(service.errors().contains(said), service.errors());
    }

    // A post in flight at SIGTERM is given up: a warning, told before "Stopped".
    void givenUpReadingIsAWarningBeforeStopped()
    {
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("answer"), {QStringLiteral("--mode"), QStringLiteral("hang")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const auto service = underJournal(
            arguments(port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw")),
                             QStringLiteral("--verbose")}));
        QVERIFY(service);
        QVERIFY(service->started());
        QVERIFY(backend->waitForLine("--- end ---"));
        QVERIFY(::kill(pid_t(service->pid()), SIGTERM) == 0);
        QCOMPARE(service->waitForExit(), 0);

        const QByteArray errors = service->errors();
        const QRegularExpression givenUp(QStringLiteral(
            "\n<4>Reading of \\S+ given up, the gateway stopped before it was accepted: "
            "temp=27\\.8 rh=45\\.0\n"));
        const auto match = givenUp.match(QString::fromUtf8(errors));
        QVERIFY2(match.hasMatch(), errors);
        QCOMPARE(errors.count("given up"), 1);
        const qsizetype stopped = errors.indexOf("\n<7>Stopped\n");
        QVERIFY2(stopped > 0, errors);
        QVERIFY2(errors.indexOf("given up") < stopped, errors);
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
        QString busAddress;
        const auto bus = startSessionBus(daemon, &busAddress);
        QVERIFY(!busAddress.isEmpty());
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

    // A session bus that goes away (restarted, or its session ended) is no stop asked for:
    // the service goes on posting with the password the store gave it.
    void keepsPostingWhenTheSessionBusGoesAway()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        NIMBREL_NEED_TOOL(!daemon.isEmpty(), "dbus-daemon", "dbus-daemon");
        const QString keyring =
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        NIMBREL_NEED_TOOL(!keyring.isEmpty(), "gnome-keyring-daemon", "gnome-keyring");
        Site site;
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("stream"), {QStringLiteral("--dump-dir"), dumpDir()},
                     {QStringLiteral("--delay-ms"), QStringLiteral("200")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        QString busAddress;
        const auto bus = startSessionBus(daemon, &busAddress);
        QVERIFY(!busAddress.isEmpty());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.insert(QStringLiteral("HOME"), m_dir->path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));

        // The keyring, then the feed's password in it.
        QProcess keys;
        const auto endKeys = qScopeGuard([&keys] {
            keys.kill();
            keys.waitForFinished(kWaitMs);
        });
        QVERIFY(startKeyring(keys, keyring, env));
        const QString password = QStringLiteral("stored pw&1");
        const QByteArray notStored = storePassword(env, password);
        QVERIFY2(notStored.isEmpty(), notStored.constData());

        // No password file: the store gives it.
        Service service(arguments(port), env);
        QVERIFY(service.started());
        QVERIFY2(service.waitForText(kPosted), service.errors());

        QVERIFY(::kill(pid_t(bus->pid()), SIGTERM) == 0);
        QVERIFY(bus->waitForExit());
        const int before = requestsReceived(*backend, 0);
        const int after = before + 2;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return requestsReceived(*backend, 0) >= after ||
                                service.process().state() == QProcess::NotRunning;
                     },
                     kWaitMs),
                 service.errors());
        QVERIFY2(service.process().state() == QProcess::Running, service.errors());
        const QByteArray request =
            readFile(QDir(dumpDir()).filePath(QStringLiteral("request-%1.bin").arg(after)));
        QVERIFY2(request.contains("&feedpassword=" + formEncoded(password) + '&'), request);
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

        QTest::newRow("accepted") << "answer" << QStringList() << 0 << 1 << kPosted;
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
        QTest::addColumn<bool>("verbose");

        QTest::newRow("journal") << "stderr" << true << false;
        QTest::newRow("journal, verbose") << "stderr" << true << true;
        QTest::newRow("no journal, verbose") << "" << false << true;
        QTest::newRow("journal of another stream, verbose") << "other" << false << true;
    }

    void writesOneLinePerMessage()
    {
        QFETCH(QString, journalStream);
        QFETCH(bool, journal);
        QFETCH(bool, verbose);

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
        QStringList more = {QStringLiteral("--once")};
        if (verbose)
            more << QStringLiteral("--verbose");
        Service service(arguments(port, more), env, errorFile);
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
            const QRegularExpression form(QStringLiteral("^<[3467]>(\\S|  )"));
            for (const QByteArray &line : lines)
                QVERIFY2(form.match(QString::fromUtf8(line)).hasMatch(), line);
            QVERIFY2(errors.contains("\n<4>" + warning), errors);
            QVERIFY2(errors.contains("\n<3>" + failure + '\n'), errors);
            // The request copy is the packet's course: debug, and only when asked for.
            QCOMPARE(errors.contains("\n<7>" + further + '\n'), verbose);
            QVERIFY2(!errors.contains("\n<6>" + further + '\n'), errors);
            // So are the counts, with the refusal beside them.
            QCOMPARE(errors.contains("\n<7>" + failure + "; Total saved: 0, not posted: 1\n"),
                     verbose);
            if (!verbose)
                QVERIFY2(!errors.contains("\n<7>"), errors);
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

    // A command line refused under systemd (a bad NIMBREL_METRICS in the site's environment
    // file, say) is a failure like any other: -p warning shows why the unit ended.
    void refusedCommandLineIsAFailure_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::addColumn<QStringList>("more");
        QTest::addColumn<QString>("metrics"); // $NIMBREL_METRICS, when not empty
        QTest::addColumn<QByteArray>("said");

        const QByteArray see = " See nimbrelgate-service --help.\n";
        QTest::newRow("journal, a bad variable")
            << true << QStringList{} << "9x"
            << "<3>NIMBREL_METRICS '9x' is not [ADDRESS:]PORT." + see;
        QTest::newRow("journal, an unknown option") << true << QStringList{"--bogus"} << ""
                                                    << "<3>Unknown option 'bogus'." + see;
        QTest::newRow("journal, an argument") << true << QStringList{"site1"} << ""
                                              << "<3>Unexpected argument 'site1'." + see;
        QTest::newRow("no journal, a bad variable")
            << false << QStringList{} << "9x"
            << "NIMBREL_METRICS '9x' is not [ADDRESS:]PORT." + see;
    }

    void refusedCommandLineIsAFailure()
    {
        QFETCH(bool, journal);
        QFETCH(QStringList, more);
        QFETCH(QString, metrics);
        QFETCH(QByteArray, said);

        QVERIFY(writeSite(Site()));
        const QString errorFile = path(QStringLiteral("stderr.txt"));
        const auto journalEnv = journalEnvironment(errorFile);
        QVERIFY(journalEnv);
        QProcessEnvironment env = journal ? *journalEnv : environment();
        if (!metrics.isEmpty())
            env.insert(QStringLiteral("NIMBREL_METRICS"), metrics);
        Service service(QStringList{QStringLiteral("--settings-dir"), siteDir()} + more, env,
                        errorFile);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 2);
        QCOMPARE(service.errors(), said);
        QCOMPARE(service.output(), QByteArray());
    }

    // A device missing at start (a logger not yet plugged in) is waited for: the service
    // stays up and says so, and posts soon after the device appears.
    void waitsForADeviceMissingAtStart()
    {
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");
        QVERIFY(writeSite(Site())); // PORT: link(), not there yet
        Tool logger(QStringLiteral("nimbrel-simlogger"),
                    loggerArguments(path(QStringLiteral("logger-tty"))));
        const auto device = logger.waitForLine("DEVICE ");
        QVERIFY(device);
        quint16 port = 0;
        const auto backend = startBackend({}, &port);
        QVERIFY(port != 0);
        const auto unit = asUnit();
        QVERIFY(unit);

        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(QStringLiteral("pw"))}),
                        unit->env, unit->errorFile);
        QVERIFY(service.started());
        const QByteArray waiting =
            "Waiting for " + QFile::encodeName(link()) + ": No such file or directory";
        QVERIFY2(service.waitForText("\n<4>" + waiting + "; trying again in 1 s\n"),
                 service.errors());
        QByteArrayList messages;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         messages += unit->systemd.messages();
                         return messages.contains("READY=1") &&
                                messages.contains("STATUS=" + waiting + "; trying again in 1 s");
                     },
                     kWaitMs),
                 messages.join(" | "));
        QCOMPARE(service.process().state(), QProcess::Running);

        // The device appears; the next try opens it and the cycle begins.
        QVERIFY(QFile::link(QString::fromLocal8Bit(device->trimmed()), link()));
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(service.waitForText(kPosted), service.errors());
        QVERIFY2(
            clock.elapsed() < 3000,
            qPrintable(
                QStringLiteral("posted %1 ms after the device appeared").arg(clock.elapsed())));
        QCOMPARE(requestsReceived(*backend, 1), 1);
        ::kill(pid_t(service.pid()), SIGTERM);
        QCOMPARE(service.waitForExit(), 0);
        const QByteArray errors = service.errors();
        QVERIFY2(!errors.contains("\n<3>") && !errors.contains("Not started"), errors);
        messages += unit->systemd.messages();
        QCOMPARE(messages.count("READY=1"), 1);
    }

    // A reload while the device is lost, or waited for at start, keeps that in the status:
    // the loss is said once, and "Settings reloaded" alone would stand for all is well as
    // long as the device stays away.
    void reloadKeepsTheDeviceInTheStatus_data()
    {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("lost while running") << false;
        QTest::newRow("missing at start") << true;
    }

    void reloadKeepsTheDeviceInTheStatus()
    {
        QFETCH(bool, atStart);
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");
        QVERIFY(writeSite(Site()));
        std::unique_ptr<Tool> logger = atStart ? nullptr : startLogger();
        QVERIFY(atStart || logger);
        quint16 port = 0;
        const auto backend = startBackend({}, &port);
        QVERIFY(port != 0);
        const auto unit = asUnit();
        QVERIFY(unit);
        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(QStringLiteral("pw"))}),
                        unit->env, unit->errorFile);
        QVERIFY(service.started());
        const QByteArray device = QFile::encodeName(link());
        // The wait of 4 s: the next word of it comes well after the reload's text has gone out.
        QByteArray said =
            "Waiting for " + device + ": No such file or directory; trying again in 4 s";
        if (!atStart) {
            QVERIFY2(service.waitForText(kPosted), service.errors());
            logger->end();
            said = "Serial device still lost: " + device;
        }
        QVERIFY2(service.waitForText(said), service.errors());
        QVERIFY(::kill(pid_t(service.pid()), SIGHUP) == 0);
        QByteArrayList messages;
        QByteArray status;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const QByteArray &m : unit->systemd.messages()) {
                             messages << m;
                             if (m.startsWith("STATUS=") && m.endsWith("Settings reloaded"))
                                 status = m;
                         }
                         return !status.isEmpty();
                     },
                     kWaitMs),
                 messages.join(" | "));
        QVERIFY2(service.errors().contains("\n<6>Settings reloaded\n"), service.errors());
        QVERIFY2(status.startsWith("STATUS=" + said) && status.endsWith("; Settings reloaded"),
                 status);
        ::kill(pid_t(service.pid()), SIGTERM);
        QCOMPARE(service.waitForExit(), 0);
    }

    // A backend whose reply phrase echoes the password: masked in the journal and in the
    // status text that systemctl status shows anyone.
    void echoedPasswordMaskedForSystemdToo()
    {
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");
        QVERIFY(writeSite(Site()));
        const QString password = QStringLiteral("secret pw 99");
        const auto [logger, backend, port] = startRig(
            QStringLiteral("answer"),
            {QStringLiteral("--status"), QStringLiteral("400 bad feedpassword ") + password});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const auto unit = asUnit();
        QVERIFY(unit);

        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(password), QStringLiteral("--once")}),
                        unit->env, unit->errorFile);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 1);
        const QByteArray said = "Post not accepted: 400 bad feedpassword ********";
        const QByteArray errors = service.errors();
        QVERIFY2(errors.contains("<3>" + said + '\n'), errors);
        const QByteArray statuses = unit->systemd.messages().join('\n');
        QVERIFY2(statuses.contains("STATUS=" + said), statuses);
        for (const QByteArray &form : {password.toUtf8(), QByteArray("secret+pw+99")}) {
            QVERIFY2(!errors.contains(form), errors);
            QVERIFY2(!statuses.contains(form), statuses);
        }
    }

    // With --once there is no time to wait: the device that does not open ends it, as a
    // failure (1), not as settings refused (2), which systemd would not restart.
    void onceFailsAtOnceWithoutItsDevice()
    {
        QVERIFY(writeSite(Site())); // PORT: link(), not there
        Service service({QStringLiteral("--settings-dir"), siteDir(), QStringLiteral("--once"),
                         QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))},
                        environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 1);
        const QByteArray expected = "Not started: cannot open " + QFile::encodeName(link()) +
                                    ": No such file or directory\n";
        QVERIFY2(service.errors().endsWith(expected), service.errors());
        QCOMPARE(service.errors().count(expected), 1);
    }

    // A root run that was killed leaves Qt's lock file of the device in the shared lock
    // folder, where no other user may remove it: the next user's run says so, rather than
    // that another program has the device.
    void staleLockFileOfAnotherUserIsNamed()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv, to leave root's file and run as another user");
        if (!QFileInfo(QStringLiteral("/var/lock/")).isWritable())
            QSKIP("no shared lock folder here: the serial port keeps its lock elsewhere");
        const QString lockFile = QStringLiteral("/var/lock/LCK..") +
                                 QString(link()).replace(QLatin1Char('/'), QLatin1Char('_'));
        QProcess ended;
        ended.start(QStringLiteral("true"));
        QVERIFY(ended.waitForStarted());
        const QByteArray endedPid = QByteArray::number(ended.processId());
        QVERIFY(ended.waitForFinished());
        QVERIFY(writeFile(lockFile, endedPid + "\nnimbrelgate\nhost\n"));
        const auto removeLock = qScopeGuard([&] { QFile::remove(lockFile); });
        QVERIFY(writeSite(Site()));
        const auto logger = startLogger();
        QVERIFY(logger);
        const QString password = passwordFile(QStringLiteral("pw"));
        QVERIFY(::chown(QFile::encodeName(password).constData(), 65534, 65534) == 0);
        for (const QString &open : {m_dir->path(), siteDir(), QFileInfo(link()).symLinkTarget()})
            QVERIFY(::chmod(QFile::encodeName(open).constData(),
                            open == siteDir() || open == m_dir->path() ? 0755 : 0666) == 0);
        for (const QString &file : {QStringLiteral("nimbrel.ini"), QStringLiteral("device.ini")})
            QVERIFY(QFile::setPermissions(QDir(siteDir()).filePath(file),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                              QFile::ReadOther));

        Service service({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                         QStringLiteral("--clear-groups"), QStringLiteral("--"),
                         QStringLiteral(NIMBREL_SERVICE_PROGRAM), QStringLiteral("--settings-dir"),
                         siteDir(), QStringLiteral("--once"), QStringLiteral("--password-file"),
                         password},
                        environment(), {}, QStringLiteral("setpriv"));
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 1);
        const QByteArray expected = "Not started: cannot open " + QFile::encodeName(link()) +
                                    ": the lock file " + QFile::encodeName(lockFile) +
                                    " of process " + endedPid +
                                    ", which has ended, keeps it; only root may remove it\n";
        QVERIFY2(service.errors().endsWith(expected), service.errors());
    }

    // Without --verbose a packet gives the journal one informational line, what became of
    // it; the rest of its course (the packet, the request, the reply, the counts) stays out.
    void onePacketOneJournalLine()
    {
        Site site;
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        QVERIFY(writeSite(site));
        auto logger = std::make_unique<Tool>(
            QStringLiteral("nimbrel-simlogger"),
            loggerArguments(
                link(), QStringLiteral("stream"),
                {QStringLiteral("--delay-ms"), QStringLiteral("300"), QStringLiteral("--vary")}));
        QVERIFY(logger->waitForLine("DEVICE "));
        quint16 port = 0;
        const auto backend = startBackend({QStringLiteral("--dump-dir"), dumpDir()}, &port);
        QVERIFY(port != 0);
        const auto service = underJournal(arguments(
            port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))}));
        QVERIFY(service);
        QVERIFY(service->started());
        QVERIFY(backend->waitForLine("--- request 3 "));
        // No packet after this; every one sent is through once its post is.
        logger.reset();
        const auto posted = [&service] { return service->errors().count("\n<6>Posted "); };
        QVERIFY2(
            QTest::qWaitFor([&] { return posted() == requestsReceived(*backend, 0); }, kWaitMs),
            service->errors());
        ::kill(pid_t(service->pid()), SIGTERM);
        QCOMPARE(service->waitForExit(), 0);

        const QByteArray errors = service->errors();
        const int requests = requestsReceived(*backend, 0);
        QVERIFY(requests >= 3);
        QByteArrayList info;
        for (const QByteArray &line : errors.split('\n'))
            if (line.startsWith("<6>"))
                info << line.mid(3);
        QCOMPARE(info.size(), requests + 2);
        QCOMPARE(info.first(), "Settings folder: " + QFile::encodeName(siteDir()));
        QCOMPARE(info.last(), QByteArray("Stopping on SIGTERM"));
        // Each line is its reading's own: the values of the requests, one line each.
        const QRegularExpression line(
            QStringLiteral("^Posted \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d "
                           "temp=(\\S+) rh=(\\S+): 200 OK$"));
        QStringList shown;
        QStringList sent;
        for (int i = 1; i <= requests; ++i) {
            const auto m = line.match(QString::fromUtf8(info.at(i)));
            QVERIFY2(m.hasMatch(), info.at(i));
            shown << m.captured(1) + QLatin1Char(',') + m.captured(2);
            const QByteArray request =
                readFile(QDir(dumpDir()).filePath(QStringLiteral("request-%1.bin").arg(i)));
            const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
            const QStringList fields = QString::fromLatin1(body).split(QLatin1Char('&'));
            sent << fields.value(3).section(QLatin1Char('='), 1) + QLatin1Char(',') +
                        fields.value(4).section(QLatin1Char('='), 1);
        }
        QCOMPARE(shown, sent);
        QVERIFY2(!errors.contains("given up"), errors);
        QVERIFY2(!errors.contains("<7>"), errors);
    }

    void notifiesSystemd_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("line"); // on standard error

        // The counts repeat the packet's line: on standard error only with --verbose.
        QTest::newRow("started and posted")
            << "9600" << 0 << true << QByteArray("STATUS=Total saved: 1") << kPosted;
        QTest::newRow("refused")
            << "fast" << 2 << false
            << QByteArray("STATUS=Not started: Port Speed must be a whole baud rate above 0")
            << QByteArray(" Not started: Port Speed must be a whole baud rate above 0\n");
    }

    void notifiesSystemd()
    {
        QFETCH(QString, speed);
        QFETCH(int, exitStatus);
        QFETCH(bool, ready);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, line);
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
        QVERIFY2(service.errors().contains(line), service.errors());
    }

    // Packets at 20 a second: systemd hears the counts about once a second, not once a
    // packet, and the last count reaches it all the same.
    void statusTextsSpacedOut()
    {
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");
        Site site;
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig(
            QStringLiteral("stream"), {}, {QStringLiteral("--delay-ms"), QStringLiteral("50")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const auto unit = asUnit();
        QVERIFY(unit);
        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(QStringLiteral("pw"))}),
                        unit->env, unit->errorFile);
        QVERIFY(service.started());
        // Read as systemd reads them: a full queue would hold up the sender.
        QByteArrayList messages;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         messages += unit->systemd.messages();
                         return requestsReceived(*backend, 0) >= 40;
                     },
                     kWaitMs),
                 service.errors());
        ::kill(pid_t(service.pid()), SIGTERM);
        QCOMPARE(service.waitForExit(), 0);
        messages += unit->systemd.messages();
        const QRegularExpression counts(QStringLiteral("^STATUS=Total saved: (\\d+)"));
        int statuses = 0;
        int lastCount = -1;
        for (const QByteArray &m : messages) {
            statuses += m.startsWith("STATUS=") ? 1 : 0;
            if (const auto match = counts.match(QString::fromUtf8(m)); match.hasMatch())
                lastCount = std::max(lastCount, match.captured(1).toInt());
        }
        const int posted = int(service.errors().count("\n<6>Posted "));
        QVERIFY2(posted >= 40, service.errors());
        QVERIFY2(statuses <= posted / 4, messages.join(" | "));
        QCOMPARE(lastCount, posted);
    }

    // The watchdog's beat at half the asked interval once the service is up, and no beat
    // at all when none is asked or the variable is another process's.
    void beatsTheWatchdogWhenAsked_data()
    {
        QTest::addColumn<QString>("usec");
        QTest::addColumn<QString>("pid"); // "self": the service's own
        QTest::addColumn<bool>("beats");
        QTest::newRow("asked") << "1000000" << QString() << true;
        QTest::newRow("asked of the service") << "1000000"
                                              << "self" << true;
        QTest::newRow("not asked") << QString() << QString() << false;
        QTest::newRow("asked of another process") << "1000000"
                                                  << "1" << false;
    }

    void beatsTheWatchdogWhenAsked()
    {
        QFETCH(QString, usec);
        QFETCH(QString, pid);
        QFETCH(bool, beats);
        if (!nimbrel::systemdNotifyBuiltIn())
            QSKIP("built without libsystemd: the program tells systemd nothing");
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        NotifySocket systemd(path(QStringLiteral("notify")));
        QVERIFY(systemd.isValid());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(systemd.path()));
        if (!usec.isEmpty())
            env.insert(QStringLiteral("WATCHDOG_USEC"), usec);
        // The service's own id is known only once it runs: a shell in between passes it on.
        QString program = QStringLiteral(NIMBREL_SERVICE_PROGRAM);
        QStringList args = arguments(
            port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))});
        if (pid == QLatin1String("self")) {
            args = QStringList{QStringLiteral("-c"),
                               QStringLiteral("WATCHDOG_PID=$$ exec \"$0\" \"$@\""), program} +
                   args;
            program = QStringLiteral("/bin/sh");
        } else if (!pid.isEmpty()) {
            env.insert(QStringLiteral("WATCHDOG_PID"), pid);
        }
        Service service(args, env, {}, program);
        QVERIFY(service.started());

        // Arrival times of the beats, from READY=1 on, for 2.2 s: about four at 500 ms.
        QList<qint64> beatsAt;
        QElapsedTimer clock;
        bool ready = false;
        bool beatBeforeReady = false;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const QByteArray &m : systemd.messages()) {
                             if (m == "READY=1" && !ready) {
                                 ready = true;
                                 clock.start();
                             } else if (m == "WATCHDOG=1") {
                                 beatBeforeReady |= !ready;
                                 beatsAt << (ready ? clock.elapsed() : 0);
                             }
                         }
                         return ready && clock.elapsed() > 2200;
                     },
                     kWaitMs),
                 service.errors());
        ::kill(pid_t(service.pid()), SIGTERM);
        QCOMPARE(service.waitForExit(), 0);
        QVERIFY(!beatBeforeReady);
        if (!beats) {
            QCOMPARE(beatsAt.size(), 0);
            return;
        }
        QVERIFY2(beatsAt.size() >= 3 && beatsAt.size() <= 5,
                 qPrintable(QStringLiteral("%1 beats in 2.2 s").arg(beatsAt.size())));
        // Never as late as the interval itself, never much faster than half of it.
        const qint64 mean = (beatsAt.last() - beatsAt.first()) / (beatsAt.size() - 1);
        QVERIFY2(mean >= 400 && mean <= 800, qPrintable(QString::number(mean)));
        QVERIFY2(beatsAt.first() <= 800, qPrintable(QString::number(beatsAt.first())));
    }

    // A second program on the same folder, however the folder is spelled, names the first
    // and leaves the device and the backend alone.
    // The unit's run has a runtime folder of its own, a shell's has none: the lock is the
    // folder's all the same.
    void secondServiceOnTheFolderIsRefused_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("firstInUnit");
        QTest::newRow("same path") << "site" << false;
        QTest::newRow("trailing separator") << "site/" << false;
        QTest::newRow("through a symbolic link") << "link-to-site" << false;
        QTest::newRow("with a dot") << "site/./" << false;
        QTest::newRow("unit first, then a shell") << "site" << true;
    }

    void secondServiceOnTheFolderIsRefused()
    {
        QFETCH(QString, spelling);
        QFETCH(bool, firstInUnit);
        QVERIFY(writeSite(Site()));
        QVERIFY(QFile::link(siteDir(), path(QStringLiteral("link-to-site"))));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString password = passwordFile(QStringLiteral("pw"));
        QProcessEnvironment firstEnvironment = environment();
        if (firstInUnit) {
            const QString runtime = path(QStringLiteral("unit-runtime"));
            QVERIFY(QDir().mkdir(runtime));
            firstEnvironment.insert(QStringLiteral("RUNTIME_DIRECTORY"), runtime);
            firstEnvironment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        }
        Service first(arguments(port, {QStringLiteral("--password-file"), password}),
                      firstEnvironment);
        QVERIFY(first.started());
        QVERIFY2(first.waitForText(kPosted), first.errors());

        const QString folder = path(spelling);
        Service second({QStringLiteral("--settings-dir"), folder, QStringLiteral("--backend"),
                        QStringLiteral("http://127.0.0.1:%1/backend").arg(port),
                        QStringLiteral("--password-file"), password},
                       environment());
        QVERIFY(second.started());
        // Not 2: a unit refused while a shell runs tries again, and starts once it is gone.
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

    // Files, values and addresses an attacker or a broken installation gives: each ends the
    // program at once, with its reason as the last line, whatever the input's size.
    void refusesHostileInputAtStart_data()
    {
        // target: a settings file, the password file, a device.ini or nimbrel.ini value by
        // its key, or the --backend; shape: what stands there (%1: the backend's port).
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("shape");
        QTest::addColumn<QByteArray>("reason"); // %1: the target's path

        const QByteArray fifo = "Not started: %1 not read: it is a FIFO, not a regular file";
        QTest::newRow("device.ini a FIFO")
            << "device.ini" << QByteArray("<fifo>") << QByteArray(fifo).replace("%1", "device.ini");
        QTest::newRow("nimbrel.ini a FIFO") << "nimbrel.ini" << QByteArray("<fifo>")
                                            << QByteArray(fifo).replace("%1", "nimbrel.ini");
        QTest::newRow("device.ini is /dev/zero")
            << "device.ini" << QByteArray("<zero>")
            << QByteArray("Not started: device.ini not read: it is a device, not a regular file");
        QTest::newRow("device.ini a folder")
            << "device.ini" << QByteArray("<folder>")
            << QByteArray("Not started: device.ini not read: it is a folder, not a file");
        QTest::newRow("device.ini 500 MB, sparse")
            << "device.ini" << QByteArray("<sparse>")
            << QByteArray("Not started: device.ini not read: it is larger than 64 KiB");
        QTest::newRow("device.ini a loop of links")
            << "device.ini" << QByteArray("<loop>")
            << QByteArray("Not started: device.ini not read: too many levels of symbolic links");
        QTest::newRow("NUL bytes in PORT")
            << "PORT" << QByteArray("\0\0\0/x", 5)
            << QByteArray("Not started: device.ini is damaged: PORT holds a control character");
        QTest::newRow("escape in MEMBER")
            << "MEMBER" << QByteArray("lab\x1b[2J")
            << QByteArray("Not started: nimbrel.ini is damaged: MEMBER holds a control "
                          "character");
        QTest::newRow("password file a FIFO")
            << "password" << QByteArray("<fifo>")
            << QByteArray("Not started: password file %1 is a FIFO, not a regular file");
        QTest::newRow("password file is /dev/zero")
            << "password" << QByteArray("<zero>")
            << QByteArray("Not started: password file %1 is a device, not a regular file");
        QTest::newRow("password file a loop of links")
            << "password" << QByteArray("<loop>")
            << QByteArray("Not started: password file %1 cannot be read: too many levels of "
                          "symbolic links");
        QTest::newRow("backend with a password")
            << "backend" << QByteArray("http://feed:s3cret@127.0.0.1:%1/in")
            << QByteArray("Not started: --backend \"http://********@127.0.0.1:%1/in\" holds a "
                          "user name or password");
        QTest::newRow("backend with a password, no scheme, an address in the query")
            << "backend" << QByteArray("feed:s3cret@127.0.0.1:%1/in?next=http://x")
            << QByteArray("Not started: --backend \"********@127.0.0.1:%1/in?next=http://x\" "
                          "holds a user name or password");
        QTest::newRow("backend port 99999")
            << "backend" << QByteArray("http://127.0.0.1:99999/in")
            << QByteArray("Not started: --backend \"http://127.0.0.1:99999/in\" has the port "
                          "99999, which is not from 1 to 65535");
        QTest::newRow("backend empty") << "backend" << QByteArray("")
                                       << QByteArray("Not started: --backend \"\" names no host");
        QTest::newRow("backend bracket left open")
            << "backend" << QByteArray("http://[::1:%1/in")
            << QByteArray("Not started: --backend \"http://[::1:%1/in\" has an IPv6 address "
                          "without its closing \"]\"");
        QTest::newRow("backend CR LF in the path")
            << "backend" << QByteArray("http://127.0.0.1:%1/a\r\nX-Injected: 1")
            << QByteArray("holds the control character \\x0d");
        QTest::newRow("backend blank in the path")
            << "backend" << QByteArray("http://127.0.0.1:%1/a b")
            << QByteArray("Not started: --backend \"http://127.0.0.1:%1/a b\" holds a blank");
    }

    void refusesHostileInputAtStart()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, shape);
        QFETCH(QByteArray, reason);

        Site site;
        if (target == u"PORT")
            site.device.insert(target, QString::fromLatin1(shape));
        if (target == u"MEMBER")
            site.member = QString::fromLatin1(shape);
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        QString password = passwordFile(QStringLiteral("pw"));
        QString backendText = QStringLiteral("http://127.0.0.1:%1/backend").arg(port);
        if (target == u"backend")
            backendText =
                QString::fromLatin1(shape).replace(QStringLiteral("%1"), QString::number(port));

        const QString file = target == u"password" ? path(QStringLiteral("password-shape"))
                                                   : QDir(siteDir()).filePath(target);
        if (target == u"password")
            password = file;
        const QByteArray name = QFile::encodeName(file);
        if (shape.startsWith('<')) {
            QFile::remove(file);
            if (shape == "<fifo>")
                QVERIFY(::mkfifo(name.constData(), 0600) == 0);
            else if (shape == "<zero>")
                QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
            else if (shape == "<folder>")
                QVERIFY(QDir().mkdir(file));
            else if (shape == "<loop>")
                QVERIFY(QFile::link(file, file));
            else if (shape == "<sparse>")
                QVERIFY(::truncate(name.constData(), 500LL << 20) == 0 ||
                        (writeFile(file, {}) && ::truncate(name.constData(), 500LL << 20) == 0));
        }
        reason.replace("%1", target == u"password" ? name : QByteArray::number(port));

        const QString report = path(QStringLiteral("memory.txt"));
        Service service(boundedArguments(report, {QStringLiteral("--settings-dir"), siteDir(),
                                                  QStringLiteral("--backend"), backendText,
                                                  QStringLiteral("--password-file"), password}),
                        boundedEnvironment(environment()), {}, kBoundedProgram);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 2);
        QVERIFY2(service.elapsed() < kHostileBoundMs,
                 qPrintable(QStringLiteral("ended after %1 ms").arg(service.elapsed())));
        const qint64 peak = peakMemory(report);
        QVERIFY2(peak > 0 && peak < kHostileMemory, qPrintable(QString::number(peak)));
        const QByteArray errors = service.errors();
        QVERIFY2(errors.endsWith(reason + '\n'), errors);
        QVERIFY2(!errors.contains(" Started"), errors);
        QVERIFY2(!errors.contains("s3cret"), errors);
        QCOMPARE(triggersReceived(*logger), 0);
        QCOMPARE(requestsReceived(*backend, 0), 0);
    }

    // Whatever address is taken, the request line it gives is one line, on IPv6 too.
    void requestLineStaysOneLine_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("location"); // %1: the backend's port
        QTest::addColumn<QByteArray>("requestLine");

        QTest::newRow("encoded line end stays encoded")
            << "127.0.0.1"
            << "http://127.0.0.1:%1/a%0D%0AX-Injected:%201"
            << QByteArray("POST /a%0D%0AX-Injected:%201 HTTP/1.0");
        QTest::newRow("query, fragment cut")
            << "127.0.0.1"
            << "127.0.0.1:%1?feed=1#top" << QByteArray("POST /?feed=1 HTTP/1.0");
        QTest::newRow("no scheme, an address in the query")
            << "127.0.0.1"
            << "127.0.0.1:%1/in?next=http://x" << QByteArray("POST /in?next=http://x HTTP/1.0");
        QTest::newRow("IPv6 literal") << "::1"
                                      << "http://[::1]:%1/v6" << QByteArray("POST /v6 HTTP/1.0");
    }

    void requestLineStaysOneLine()
    {
        QFETCH(QString, listen);
        QFETCH(QString, location);
        QFETCH(QByteArray, requestLine);

        QVERIFY(writeSite(Site()));
        const auto logger = startLogger();
        QVERIFY(logger);
        quint16 port = 0;
        const auto backend = startBackend(
            {QStringLiteral("--listen"), listen, QStringLiteral("--dump-dir"), dumpDir()}, &port);
        QVERIFY(port != 0);
        Service service({QStringLiteral("--settings-dir"), siteDir(), QStringLiteral("--backend"),
                         QString(location).replace(QStringLiteral("%1"), QString::number(port)),
                         QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw")),
                         QStringLiteral("--once")},
                        environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 0);
        const QByteArray request =
            readFile(QDir(dumpDir()).filePath(QStringLiteral("request-1.bin")));
        QCOMPARE(request.left(request.indexOf("\r\n")), requestLine);
        QCOMPARE(request.count('\n'), expectedPost("x").count('\n'));
    }

    // A backend that echoes the form, floods, trickles, breaks inside the status line or
    // keeps the connection: no password in the output, no growth, no stall.
    void holdsUpAgainstAHostileBackend_data()
    {
        QTest::addColumn<QStringList>("backendArguments");
        QTest::addColumn<QByteArray>("said");
        QTest::addColumn<int>("requests");
        QTest::addColumn<qint64>("withinMs");

        QTest::newRow("echoes the form")
            << QStringList{"--mode", "echo"} << kPosted << 1 << qint64(5000);
        QTest::newRow("100 MB reply")
            << QStringList{"--mode", "huge", "--bytes", QString::number(100 << 20)} << kPosted << 1
            << qint64(5000);
        QTest::newRow("a byte at a time")
            << QStringList{"--mode", "slow", "--delay-ms", "20", "--body", "OK"} << kPosted << 1
            << qint64(8000);
        QTest::newRow("partial status line, then a reset")
            << QStringList{"--mode", "cut", "--fail-first", "1"}
            << QByteArray("Backend connection broken: the connection ended inside the status "
                          "line; retry in 5 s")
            << 2 << qint64(10000);
        // The reply is whole once its Content-Length is in: the open connection holds
        // nothing up, not even the end of a --once.
        QTest::newRow("keeps the connection after a whole reply")
            << QStringList{"--mode", "keep"} << kPosted << 1 << qint64(5000);
    }

    void holdsUpAgainstAHostileBackend()
    {
        QFETCH(QStringList, backendArguments);
        QFETCH(QByteArray, said);
        QFETCH(int, requests);
        QFETCH(qint64, withinMs);

        const QString secret = QStringLiteral("Echo s3cret&pw");
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig(QStringLiteral("answer"), backendArguments);
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString report = path(QStringLiteral("memory.txt"));
        Service service(boundedArguments(report, arguments(port, {QStringLiteral("--password-file"),
                                                                  passwordFile(secret),
                                                                  QStringLiteral("--once")})),
                        boundedEnvironment(environment()), {}, kBoundedProgram);
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(withinMs + 5000), 0);
        QVERIFY2(service.elapsed() < withinMs,
                 qPrintable(QStringLiteral("ended after %1 ms").arg(service.elapsed())));
        const qint64 peak = peakMemory(report);
        QVERIFY2(peak > 0 && peak < kHostileMemory, qPrintable(QString::number(peak)));
        const QByteArray errors = service.errors();
        QVERIFY2(errors.contains(said), errors);
        QVERIFY2(!errors.contains(secret.toUtf8()) && !errors.contains(formEncoded(secret)),
                 errors);
        // A bounded part of the reply, in one message, however it came.
        QVERIFY2(errors.size() < 16 * 1024, QByteArray::number(errors.size()));
        QVERIFY2(errors.count('\n') < 60, errors);
        QCOMPARE(requestsReceived(*backend, requests), requests);
    }

    // A device that sends terminal commands in its packet: the packet's line on standard error
    // shows them escaped, never as the bytes they were.
    void deviceBytesReachTheLogEscaped()
    {
        Site site;
        site.names = {QStringLiteral("temp"), QStringLiteral("rh"), QStringLiteral("x")};
        QVERIFY(writeSite(site));
        Tool logger(QStringLiteral("nimbrel-simlogger"),
                    loggerArguments(link(), QStringLiteral("answer"),
                                    {QStringLiteral("--values"),
                                     QStringLiteral("27.8\x1b]0;owned\x07,45.0\x1b[2J")}));
        QVERIFY(logger.waitForLine("DEVICE "));
        quint16 port = 0;
        const auto backend = startBackend({}, &port);
        QVERIFY(port != 0);
        Service service(
            arguments(port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw")),
                             QStringLiteral("--once"), QStringLiteral("--verbose")}),
            environment());
        QVERIFY(service.started());
        QCOMPARE(service.waitForExit(), 1); // two values for three names: not posted
        const QByteArray errors = service.errors();
        for (const char c : errors)
            QVERIFY2(c == '\n' || static_cast<unsigned char>(c) >= 0x20, errors);
        QVERIFY2(errors.contains("\\x1b"), errors);
    }

    // The post the service makes for a site, with the logger's values 27.8 and 45.0.
    static QByteArray postOf(const Site &site, const QString &password)
    {
        QList<std::pair<QString, QString>> fields = {{QStringLiteral("user"), site.member},
                                                     {QStringLiteral("feed"), site.feed},
                                                     {QStringLiteral("feedpassword"), password}};
        const QStringList values = {QStringLiteral("27.8"), QStringLiteral("45.0")};
        for (qsizetype i = 0; i < site.names.size(); ++i)
            fields.append({site.names.at(i), values.value(i)});
        return expectedPost(formBody(fields));
    }

    // SIGHUP takes both files and the password file whole, or keeps what runs: the posts
    // after it show which, and the service goes on posting either way.
    void reloadTakesTheFilesWholeOrNotAtAll_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QByteArray>("reason");

        const QStringList names = {QStringLiteral("temp"), QStringLiteral("rh")};
        QTest::newRow("feed path") << "site/t2" << names << "pw" << ""
                                   << QByteArray();
        QTest::newRow("variable name, password")
            << "site/t1" << QStringList{"temp", "humidity"} << "new pw" << "" << QByteArray();
        // The device is reopened at its new speed, and keeps sending.
        QTest::newRow("Port Speed") << "site/t2" << names << "pw" << "speed" << QByteArray();
        // No password source but nimbrel.ini: the credential store is asked again, and fails.
        QTest::newRow("FEEDPASSWORD line") << "site/t1" << names << "line pw" << "ini"
                                           << QByteArray();
        // The feed path changes beside each damage: neither file is taken.
        QTest::newRow("control byte in a value")
            << "site/t2" << names << "pw" << "control"
            << QByteArray("nimbrel.ini is damaged: ");
        QTest::newRow("device.ini replaced by a FIFO")
            << "site/t2" << names << "pw" << "fifo"
            << QByteArray("device.ini not read: it is a FIFO, not a regular file");
        QTest::newRow("device.ini gone") << "site/t2" << names << "pw" << "gone"
                                         << QByteArray("device.ini not found at ");
        QTest::newRow("Interval that Start refuses")
            << "site/t2" << names << "pw" << "interval"
            << QByteArray("is not a whole number of minutes");
        QTest::newRow("password file open to others")
            << "site/t2" << names << "new pw" << "password mode"
            << QByteArray("may be read or written by others (mode 0644)");
    }

    void reloadTakesTheFilesWholeOrNotAtAll()
    {
        QFETCH(QString, feed);
        QFETCH(QStringList, names);
        QFETCH(QString, password);
        QFETCH(QString, damage);
        QFETCH(QByteArray, reason);

        // A logger that sends on its own every 200 ms, so that posts keep coming.
        const bool fromIni = damage == QLatin1String("ini");
        const bool applied = damage.isEmpty() || fromIni || damage == QLatin1String("speed");
        Site site;
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        if (fromIni)
            site.passwordLine = QStringLiteral("pw");
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] =
            startRig(QStringLiteral("stream"), {QStringLiteral("--dump-dir"), dumpDir()},
                     {QStringLiteral("--delay-ms"), QStringLiteral("200")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString pwFile = passwordFile(QStringLiteral("pw"));
        const auto service = underJournal(
            arguments(port, fromIni ? QStringList() : QStringList{"--password-file", pwFile}));
        QVERIFY(service);
        QVERIFY(service->started());
        QCOMPARE(requestsReceived(*backend, 1), 1);

        Site changed = site;
        changed.feed = feed;
        changed.names = names;
        if (fromIni)
            changed.passwordLine = password;
        QVERIFY(writeSite(changed));
        QVERIFY(!passwordFile(password).isEmpty());
        const QString deviceFile = QDir(siteDir()).filePath(QStringLiteral("device.ini"));
        if (damage == QLatin1String("control")) {
            QFile file(QDir(siteDir()).filePath(QStringLiteral("nimbrel.ini")));
            QVERIFY(file.open(QIODevice::Append));
            file.write("lab\x01user, MEMBER\r\n");
        } else if (damage == QLatin1String("fifo")) {
            QVERIFY(QFile::remove(deviceFile));
            QVERIFY(::mkfifo(QFile::encodeName(deviceFile).constData(), 0644) == 0);
        } else if (damage == QLatin1String("gone")) {
            QVERIFY(QFile::remove(deviceFile));
        } else if (damage == QLatin1String("interval")) {
            changed.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("soon"));
            QVERIFY(writeSite(changed));
        } else if (damage == QLatin1String("speed")) {
            changed.device.insert(QStringLiteral("SPEED"), QStringLiteral("19200"));
            QVERIFY(writeSite(changed));
        } else if (damage == QLatin1String("password mode")) {
            QVERIFY(::chmod(QFile::encodeName(pwFile).constData(), 0644) == 0);
        }

        QVERIFY(::kill(pid_t(service->pid()), SIGHUP) == 0);
        QVERIFY(service->waitForText("reloaded"));
        // At most one post in flight and one waiting were made before the reload.
        const int before = requestsReceived(*backend, 0);
        QCOMPARE(requestsReceived(*backend, before + 3), before + 3);
        const QByteArray last = readFile(
            QDir(dumpDir()).filePath(QStringLiteral("request-%1.bin").arg(before + 3)));
        const QByteArray errors = service->errors();
        if (applied) {
            QCOMPARE(last, postOf(changed, password));
            QCOMPARE(errors.count("Serial device reopened"),
                     damage == QLatin1String("speed") ? 1 : 0);
            QVERIFY2(errors.contains("\n<6>Settings reloaded\n"), errors);
            QVERIFY2(!errors.contains("<3>"), errors);
        } else {
            QCOMPARE(last, postOf(site, QStringLiteral("pw")));
            const qsizetype line = errors.indexOf("\n<3>Settings not reloaded: ");
            QVERIFY2(line >= 0, errors);
            const QByteArray text = errors.mid(line, errors.indexOf('\n', line + 1) - line);
            QVERIFY2(text.contains(reason), text);
            QVERIFY2(text.endsWith("; the running settings were kept"), text);
            QCOMPARE(errors.count("Settings not reloaded"), 1);
        }
        QVERIFY2(!errors.contains(password.toUtf8() + '&') && !errors.contains("feedpassword=pw"),
                 errors);
        QCOMPARE(service->process().state(), QProcess::Running);
    }

    // Variables unticked by a reload count as a start on the same files counts them: the
    // logger's two values no longer match, and nothing more is posted under the old names.
    void reloadTakesTheTickedVariablesAsAStart_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("one of two") << QStringList{QStringLiteral("temp")};
        QTest::newRow("none") << QStringList();
    }

    void reloadTakesTheTickedVariablesAsAStart()
    {
        QFETCH(QStringList, names);

        Site site;
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        QVERIFY(writeSite(site));
        const auto [logger, backend, port] = startRig(
            QStringLiteral("stream"), {}, {QStringLiteral("--delay-ms"), QStringLiteral("200")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const auto service = underJournal(arguments(
            port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))}));
        QVERIFY(service);
        QVERIFY(service->started());
        QCOMPARE(requestsReceived(*backend, 1), 1);

        Site changed = site;
        changed.names = names;
        QVERIFY(writeSite(changed));
        QVERIFY(::kill(pid_t(service->pid()), SIGHUP) == 0);
        QVERIFY(service->waitForText("\n<6>Settings reloaded\n"));
        const int before = requestsReceived(*backend, 0);
        const QByteArray mismatch = "<4>Data packet does not match variables defined.\n";
        const auto mismatches = [&] {
            const QByteArray errors = service->errors();
            return errors.mid(errors.indexOf("Settings reloaded")).count(mismatch);
        };
        QVERIFY2(QTest::qWaitFor([&] { return mismatches() >= 3; }, kWaitMs), service->errors());
        // At most the post in flight and the one waiting at the reload.
        QVERIFY(requestsReceived(*backend, 0) <= before + 2);
        QCOMPARE(service->process().state(), QProcess::Running);
    }

    // Signals faster than the loop takes them (a script gone wrong) are no reason to hang:
    // the reloads they ask for are taken together, and the stop that follows still stops.
    void signalStormStillStops()
    {
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        Service service(arguments(port, {QStringLiteral("--password-file"),
                                         passwordFile(QStringLiteral("pw"))}),
                        environment());
        QVERIFY(service.started());
        QCOMPARE(requestsReceived(*backend, 1), 1);
        const pid_t pid = pid_t(service.pid());
        for (int i = 0; i < 20000; ++i)
            QVERIFY(::kill(pid, SIGHUP) == 0);
        QVERIFY2(service.waitForText("Settings reloaded"), service.errors());
        QVERIFY(::kill(pid, SIGTERM) == 0);
        QCOMPARE(service.waitForExit(), 0);
        QCOMPARE(service.errors().count("Stopping on SIGTERM"), 1);
    }

    // The store failed at the start and a reload took its password: a later reload while it
    // fails again is refused, as after a start that read it, and the posts keep its password.
    void reloadKeepsTheStoresPasswordWhileTheStoreFails()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString keyringDaemon =
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        NIMBREL_NEED_TOOL(!daemon.isEmpty(), "dbus-daemon", "dbus-daemon");
        NIMBREL_NEED_TOOL(!keyringDaemon.isEmpty(), "gnome-keyring-daemon", "gnome-keyring");
        Site site;
        site.passwordLine = QStringLiteral("ini pw");
        site.device.insert(QStringLiteral("INTERVAL"), QStringLiteral("0"));
        QVERIFY(writeSite(site));
        QString busAddress;
        const auto busDaemon = startSessionBus(daemon, &busAddress);
        QVERIFY(!busAddress.isEmpty());
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("test"));
        const auto disconnect =
            qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("test")); });
        QVERIFY(bus.isConnected());
        const auto secretsOnBus = [&bus](bool wanted) {
            return QTest::qWaitFor(
                [&] {
                    return bus.interface()->isServiceRegistered(
                               QStringLiteral("org.freedesktop.secrets")) == wanted;
                },
                kWaitMs);
        };
        const auto [logger, backend, port] =
            startRig(QStringLiteral("stream"), {QStringLiteral("--dump-dir"), dumpDir()},
                     {QStringLiteral("--delay-ms"), QStringLiteral("200")});
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QString errorFile = path(QStringLiteral("stderr.txt"));
        auto env = journalEnvironment(errorFile);
        QVERIFY(env);
        env->insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        // Nothing on the bus answers for the store yet: the start takes nimbrel.ini's line.
        Service service(arguments(port), *env, errorFile);
        QVERIFY(service.started());
        QCOMPARE(requestsReceived(*backend, 1), 1);
        const auto lastPost = [&] {
            const int before = requestsReceived(*backend, 0);
            requestsReceived(*backend, before + 3);
            return readFile(
                QDir(dumpDir()).filePath(QStringLiteral("request-%1.bin").arg(before + 3)));
        };
        QCOMPARE(lastPost(), postOf(site, QStringLiteral("ini pw")));

        // The keyring comes, with the password stored in it.
        const QString home = path(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/run")));
        QVERIFY(QFile::setPermissions(home + QStringLiteral("/run"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment keyringEnv = environment();
        keyringEnv.insert(QStringLiteral("HOME"), home);
        keyringEnv.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        keyringEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        keyringEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        QProcess keyring;
        const auto endKeyring = qScopeGuard([&keyring] {
            keyring.terminate();
            if (!keyring.waitForFinished(3000))
                keyring.kill();
            keyring.waitForFinished(3000);
        });
        QVERIFY(startKeyring(keyring, keyringDaemon, keyringEnv));
        QVERIFY(secretsOnBus(true));
        const QByteArray notStored = storePassword(keyringEnv, QStringLiteral("store pw"));
        QVERIFY2(notStored.isEmpty(), notStored.constData());

        QVERIFY(::kill(pid_t(service.pid()), SIGHUP) == 0);
        QVERIFY2(service.waitForText("\n<6>Settings reloaded\n"), service.errors());
        QCOMPARE(lastPost(), postOf(site, QStringLiteral("store pw")));

        // The keyring goes; the next reload cannot have the store's password.
        keyring.terminate();
        QVERIFY(keyring.waitForFinished(kWaitMs));
        QVERIFY(secretsOnBus(false));
        QVERIFY(::kill(pid_t(service.pid()), SIGHUP) == 0);
        QVERIFY(QTest::qWaitFor([&] { return service.errors().count("reloaded") >= 2; }, kWaitMs));
        const QByteArray errors = service.errors();
        const qsizetype line =
            errors.indexOf("\n<3>Settings not reloaded: Feed password not read: ");
        QVERIFY2(line >= 0, errors);
        QVERIFY2(errors.indexOf("; the running settings were kept\n", line) > line, errors);
        QCOMPARE(lastPost(), postOf(site, QStringLiteral("store pw")));
        QCOMPARE(service.process().state(), QProcess::Running);
    }

    // The post on its way when SIGHUP comes still arrives, and counts.
    void reloadKeepsThePostInFlight()
    {
        QVERIFY(writeSite(Site()));
        // 20 ms a byte: the reply takes more than a second to arrive.
        const auto [logger, backend, port] = startRig(
            QStringLiteral("answer"),
            {QStringLiteral("--mode"), QStringLiteral("slow"), QStringLiteral("--delay-ms"),
             QStringLiteral("20"), QStringLiteral("--dump-dir"), dumpDir()});
        QVERIFY(logger);
        QVERIFY(port != 0);
        Service service(
            arguments(port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))}),
            environment());
        QVERIFY(service.started());
        QVERIFY(backend->waitForLine("--- end ---"));
        Site changed;
        changed.feed = QStringLiteral("site/t2");
        QVERIFY(writeSite(changed));
        QVERIFY(::kill(pid_t(service.pid()), SIGHUP) == 0);
        QVERIFY(service.waitForText("Posted "));
        const QByteArray errors = service.errors();
        QVERIFY2(errors.indexOf("Settings reloaded") >= 0, errors);
        QVERIFY2(errors.indexOf("Settings reloaded") < errors.indexOf("Posted "), errors);
        QVERIFY2(!errors.contains("given up") && !errors.contains("retry"), errors);
        QCOMPARE(readFile(QDir(dumpDir()).filePath(QStringLiteral("request-1.bin"))),
                 postOf(Site(), QStringLiteral("pw")));
        QCOMPARE(requestsReceived(*backend, 0), 1);
    }

    // SIGHUP at any moment of the start is nothing to reload yet: the service starts and
    // posts as it would have.
    void sighupDuringStartUpIsNoStop()
    {
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QStringList args = arguments(
            port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))});
        for (int run = 0; run < 20; ++run) {
            const int delayMs = run % 10;
            Service service(args, environment());
            QVERIFY(service.started());
            QVERIFY(QTest::qWaitFor([&] { return catchesSigterm(service.pid(), SIGHUP); },
                                    kWaitMs));
            if (delayMs > 0)
                QThread::msleep(ulong(delayMs));
            QVERIFY(::kill(pid_t(service.pid()), SIGHUP) == 0);
            QVERIFY2(service.waitForText("Posted "), service.errors());
            QCOMPARE(service.process().state(), QProcess::Running);
            QVERIFY(::kill(pid_t(service.pid()), SIGTERM) == 0);
            QCOMPARE(service.waitForExit(), 0);
        }
    }

    // SIGTERM at any moment of the start, from the program's first own instruction on (the
    // moment it can hold a handler): a clean exit, never death by the signal.
    void sigtermDuringStartUpEndsCleanly()
    {
        QVERIFY(writeSite(Site()));
        const auto [logger, backend, port] = startRig();
        QVERIFY(logger);
        QVERIFY(port != 0);
        const QStringList args = arguments(
            port, {QStringLiteral("--password-file"), passwordFile(QStringLiteral("pw"))});
        QMap<int, int> deaths; // delay in ms to signal deaths
        for (int run = 0; run < 60; ++run) {
            const int delayMs = run % 20;
            Service service(args, environment());
            QVERIFY(service.started());
            QVERIFY(QTest::qWaitFor([&] { return catchesSigterm(service.pid()); }, kWaitMs));
            if (delayMs > 0)
                QThread::msleep(ulong(delayMs));
            QVERIFY(::kill(pid_t(service.pid()), SIGTERM) == 0);
            QVERIFY(service.process().waitForFinished(kWaitMs));
            if (service.process().exitStatus() != QProcess::NormalExit)
                ++deaths[delayMs];
            else
                QVERIFY2(service.process().exitCode() == 0, service.errors());
        }
        QVERIFY2(deaths.isEmpty(),
                 qPrintable(QStringLiteral("%1 runs ended by the signal").arg(deaths.size())));
    }
};

QTEST_GUILESS_MAIN(TestServiceProcess)

#include "TestServiceProcess.moc"
