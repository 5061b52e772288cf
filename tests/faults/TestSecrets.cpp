// The feed password stays secret, through the whole program: typed into the main window,
// saved, used for a data post over https, and then looked for in everything the program
// wrote or showed. It is in the credential store and, encrypted, on the wire; nowhere else.
// A plain TCP relay between the gateway and the TLS backend sees every byte that crossed.

#include "platform/FileSystem.h"
#include "platform/KeychainStore.h"
#include "platform/QtTcpClient.h"
#include "tests/faults/FaultSupport.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/GatewayRecorder.h"
#include "tests/support/TestTls.h"
#include "ui/DebugWindow.h"
#include "ui/MainWindow.h"
#include "uplink/FormPost.h"

#include <QAction>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// Runs the real main window against a simulated logger and a TLS backend, has one reading posted,
// and then searches everything that came out for the password. A reading goes from the logger
// through the window's gateway to Relay, which records the bytes and passes them on to the
// backend. WatchedWindow gathers messages and statuses, and secretIn looks through these, the
// relay's bytes and the files on disk. The searches mean something only after the checks that the
// password was stored, posted and received. The password holds a space, an ampersand and a hash,
// so that its typed and encoded forms differ.
const QString kPassword = QStringLiteral("Kq7 vault&Zr9#x");

// Relays every connection to 127.0.0.1:target and keeps what passed each way.
class Relay : public QTcpServer
{
public:
    explicit Relay(quint16 target) : m_target(target)
    {
        connect(this, &QTcpServer::newConnection, this, &Relay::take);
    }
    // Bytes from all connections are appended here together, so the searches cover the whole
    // traffic whichever connection carried it.
    QByteArray toServer;
    QByteArray toClient;
    int connections = 0;

private:
    void take()
    {
        // One newConnection signal may stand for several pending clients, so the queue is drained
        // until it gives null.
        while (QTcpSocket *client = nextPendingConnection()) {
            ++connections;
            // As a child of client, the onward socket is deleted along with it; the one
            // deleteLater below releases both.
            auto *server = new QTcpSocket(client);
            // The client may speak before the onward connection is up, as a TLS client does with
            // its first handshake message. Those bytes wait here; the buffer is shared by two
            // handlers and lives as long as the client socket.
            auto *waiting = new QByteArray;
            connect(client, &QObject::destroyed, [waiting] { delete waiting; });
            // The waiting bytes go out as soon as the socket is connected, before any later
            // readyRead can write directly, so the order of the stream is kept.
            connect(server, &QTcpSocket::connected, client, [server, waiting] {
                server->write(*waiting);
                waiting->clear();
            });
            connect(client, &QTcpSocket::readyRead, client, [this, client, server, waiting] {
                const QByteArray bytes = client->readAll();
                // Recorded before it is forwarded, so bytes that never reach the backend are
                // searched too.
                toServer += bytes;
                if (server->state() == QAbstractSocket::ConnectedState)
                    server->write(bytes);
                else
                    *waiting += bytes;
            });
            connect(server, &QTcpSocket::readyRead, client, [this, client, server] {
                const QByteArray bytes = server->readAll();
                toClient += bytes;
                client->write(bytes);
            });
            // A close on either side is carried over to the other. disconnectFromHost first lets
            // written data go out, so the tail of a reply is not cut off.
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, client, [client, server] {
                server->disconnectFromHost();
                client->deleteLater();
            });
            server->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    quint16 m_target;
};

class ScriptedDialog : public SaveFileDialog
{
public:
    explicit ScriptedDialog(QString name) : m_name(std::move(name)) {}
    void showSave() override {}
    // The name is fixed at construction, so the CSV path is chosen without a dialog that would
    // wait for a user.
    QString fileName() const override { return m_name; }

private:
    QString m_name;
};

// The main window, with every text it logs or shows kept aside as well.
class WatchedWindow : public MainWindow
{
public:
    explicit WatchedWindow(MainWindowParts parts) : MainWindow(std::move(parts))
    {
        // The recorder is a member, built after the MainWindow base and destroyed before it, so it
        // can be attached only here in the body.
        m_recorder.attach(gateway());
    }
    const QStringList &messages() const { return m_recorder.messages; }
    const QStringList &statuses() const { return m_recorder.statuses; }

private:
    GatewayRecorder m_recorder{nullptr, false};
};

std::unique_ptr<WatchedWindow> makeWindow(const QString &settingsDir, const QString &csv)
{
    MainWindowParts parts;
    parts.settingsDirectory = settingsDir;
    auto socket = std::make_unique<QtTcpClient>();
    // The backend is started with this same certificate, so it has to be known as an authority for
    // the handshake to succeed.
    socket->addCaCertificates({TestCertificate::localhost().certificate});
    // A unique_ptr cannot be copied, so a shared_ptr holds it and the lambda stays copyable. All
    // copies share one socket: the first call takes it, and a further call would get null.
    parts.gateway.makeSocket = [held = std::make_shared<decltype(socket)>(std::move(socket))] {
        return std::unique_ptr<TcpClient>(std::move(*held));
    };
    parts.gateway.store = std::make_unique<KeychainStore>();
    // Reads through the store set just above, so that line has to come first. This is how the
    // second window gets the password back.
    parts.storedPassword = readStoredPasswordAtStartup(*parts.gateway.store, 5000);
    parts.saveDialog = [csv](QWidget *) { return std::make_unique<ScriptedDialog>(csv); };
    parts.serialPorts = [] { return std::vector<SerialPortEntry>(); };
    parts.endProgram = [] {};
    return std::make_unique<WatchedWindow>(std::move(parts));
}

void typeInto(QWidget *box, const QString &text)
{
    box->setFocus();
    // Selecting the old text makes the typed keys replace it instead of adding to it.
    if (auto *edit = qobject_cast<QLineEdit *>(box))
        edit->selectAll();
    QTest::keyClicks(box, text);
}

QPushButton *button(MainWindow &w, const char *name)
{
    return w.centralWidget()->findChild<QPushButton *>(QLatin1String(name));
}

// The forms the password could take in a text: as typed, form-encoded, percent-encoded.
QList<QByteArray> secretForms()
{
    // Percent-encoded, the password reads Kq7%20vault%26Zr9%23x. The two fragments leave out the
    // space and the hash, so they also catch a text that writes those characters in another way or
    // cuts off the ends.
    return {kPassword.toUtf8(), formEncode(kPassword), QUrl::toPercentEncoding(kPassword),
            QByteArray("vault&Zr9"), QByteArray("vault%26Zr9")};
}

// Names the first form of the password found in bytes, or gives an empty text.
QString secretIn(const QByteArray &bytes)
{
    for (const QByteArray &form : secretForms()) {
        if (bytes.contains(form))
            return QString::fromLatin1(form);
    }
    return {};
}

} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT
private slots:
    void passwordAppearsNowhere();
};

void TestSecrets::passwordAppearsNowhere()
{
    const TestCertificate &certificate = TestCertificate::localhost();
    QVERIFY2(certificate.isValid(), qPrintable(certificate.error));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString certFile = dir.filePath(QStringLiteral("cert.pem"));
    const QString keyFile = dir.filePath(QStringLiteral("key.pem"));
    QVERIFY(fs::writeFileAtomic(certFile, certificate.certificatePem, nullptr));
    QVERIFY(fs::writeFileAtomic(keyFile, certificate.keyPem, nullptr));
    // The program gets a directory apart from the key files and the logger link, so the later walk
    // through it meets only what belongs to the program.
    const QString settingsDir = dir.filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(settingsDir));
    const QString csv = dir.filePath(QStringLiteral("readings.csv"));
    const QString link = dir.filePath(QStringLiteral("logger"));

    Tool backend(QStringLiteral("nimbrel-backend"),
                 {QStringLiteral("--tls-cert"), certFile, QStringLiteral("--tls-key"), keyFile});
    const auto backendPort = backend.waitForLine("LISTENING ");
    QVERIFY2(backendPort, backend.output().constData());
    Relay relay(quint16(backendPort->toUInt()));
    // Port 0 lets the system pick a free one; the window is later given the relay's port, not the
    // backend's.
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    Tool logger(QStringLiteral("nimbrel-simlogger"),
                loggerArguments(link, QStringLiteral("answer")));
    QVERIFY(logger.waitForLine("DEVICE "));

    // These copies outlive the window, which is destroyed at the end of the block, before the
    // files are searched.
    QStringList statuses;
    QStringList messages;
    QString debugText;
    {
        std::unique_ptr<WatchedWindow> w = makeWindow(settingsDir, csv);
        w->show();
        w->findChild<QAction *>(QStringLiteral("debug"))->trigger();
        typeInto(w->box(Setting::BackendLocation),
                 QStringLiteral("https://127.0.0.1:%1/backend").arg(relay.serverPort()));
        typeInto(w->box(Setting::MemberSignIn), QStringLiteral("lab user"));
        typeInto(w->box(Setting::FeedPath), QStringLiteral("site/t1"));
        typeInto(w->box(Setting::FeedPassword), kPassword);
        typeInto(w->box(Setting::ComPort), link);
        typeInto(w->box(Setting::PortSpeed), QStringLiteral("9600"));
        typeInto(w->box(Setting::Interval), QStringLiteral("1"));
        typeInto(w->box(Setting::TimeOut), QStringLiteral("5"));
        typeInto(w->box(Setting::Trigger), QStringLiteral("33"));
        typeInto(w->box(Setting::Delimiter), QStringLiteral(","));
        typeInto(w->box(Setting::EndOfData), QStringLiteral("13"));
        // If typing had lost or changed a character, the searches would look for a text the
        // program never held and would pass for nothing.
        QCOMPARE(w->setting(Setting::FeedPassword), kPassword);
        // The packet 27.8,45.0 has two values, so two slots are put in use; the first gives
        // temp=27.8 in the post checked below.
        for (int i = 0; i < 2; ++i) {
            GatewayInternals::state(w->gateway()).slotTable[i].varUsed = VarFlag::fromNumber(1);
            GatewayInternals::state(w->gateway()).slotTable[i].varName =
                i == 0 ? QStringLiteral("temp") : QStringLiteral("rh");
        }
        w->findChild<QAction *>(QStringLiteral("savefeedset"))->trigger();
        w->findChild<QAction *>(QStringLiteral("savedevset"))->trigger();
        // Storing is awaited because the second window can read the password back only once it is
        // in the store.
        QTRY_VERIFY_WITH_TIMEOUT(w->messages().contains(QStringLiteral(
                                     "Feed password stored in the credential store entry "
                                     "NimbrelGate/FEEDPASSWORD")),
                                 kFaultWaitMs);
        // The log file is chosen before the cycle starts, so the first reading is already written
        // to it.
        button(*w, "Command2")->click(); // the CSV log file

        button(*w, "Command1")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(), QStringLiteral("Total saved: 1"),
                                  kFaultWaitMs);
        QVERIFY(backend.waitForLine("--- end ---"));
        // Waiting for the disconnection lets the debug text and the relay's record take in the
        // whole exchange before they are copied.
        QTRY_VERIFY_WITH_TIMEOUT(
            w->debugWindow()->logText().startsWith(QStringLiteral("Disconnected from Server \r\n")),
            kFaultWaitMs);
        QCOMPARE(w->statusArea()->text(), QStringLiteral("Total saved: 1"));
        button(*w, "Command3")->click();

        statuses = w->statuses();
        messages = w->messages();
        debugText = w->debugWindow()->logText();
        // The mask proves that the request was shown with its password field; without this, an
        // empty debug window would pass the search too.
        QVERIFY(debugText.contains(QStringLiteral("&feedpassword=") + QLatin1String(kPasswordMask) +
                                   QLatin1Char('&')));
        QVERIFY(debugText.contains(QStringLiteral("HTTP/1.0 200 OK")));
    }

    // The backend had it, so it did cross the wire, and the store holds it.
    QVERIFY(backend.output().contains("&feedpassword=" + formEncode(kPassword) + "&temp=27.8"));
    {
        // A fresh window on the same directory shows that the password comes back from the store.
        // Its cycle is never started, so the relay still counts one connection.
        std::unique_ptr<WatchedWindow> again = makeWindow(settingsDir, csv);
        QCOMPARE(again->setting(Setting::FeedPassword), kPassword);
        statuses << again->statusArea()->text();
    }

    // Nowhere in the clear on the wire: the relay saw only TLS records.
    QCOMPARE(relay.connections, 1);
    // Guards against an empty record, in which no search could find anything.
    QVERIFY(relay.toServer.size() > 300);
    QVERIFY2(secretIn(relay.toServer).isEmpty(), qPrintable(secretIn(relay.toServer)));
    // The method and the field name must be missing as well, which shows that the request as a
    // whole was encrypted and not just the password.
    QVERIFY(!relay.toServer.contains("POST") && !relay.toServer.contains("feedpassword"));
    QVERIFY(!relay.toClient.contains("HTTP/1.0"));

    // Nowhere the program wrote or showed anything.
    QStringList written{csv};
    QDirIterator files(settingsDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        written << files.next();
    // With a private home of its own (the keyring wrapper's), everything else written
    // there too, but the keyring itself.
    const QString home = qEnvironmentVariable("HOME");
    // In an ordinary session the runtime directory lies elsewhere, and the user's own home is then
    // left alone.
    if (!home.isEmpty() &&
        qEnvironmentVariable("XDG_RUNTIME_DIR") == home + QStringLiteral("/run")) {
        QDirIterator homeFiles(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (homeFiles.hasNext()) {
            const QString path = homeFiles.next();
            // The keyring is where the password belongs, so it is left out. Links are skipped
            // because they may lead out of this home.
            if (!path.contains(QStringLiteral("/keyrings/")) && QFileInfo(path).isReadable() &&
                !QFileInfo(path).isSymLink())
                written << path;
        }
    }
    // Both settings files must be in the list, or the walk has missed what the program saved.
    QVERIFY(written.contains(settingsDir + QStringLiteral("/nimbrel.ini")));
    QVERIFY(written.contains(settingsDir + QStringLiteral("/device.ini")));
    for (const QString &path : std::as_const(written)) {
        QByteArray bytes;
        if (!fs::readFile(path, &bytes, nullptr))
            continue; // sockets and the like
        QVERIFY2(secretIn(bytes).isEmpty(),
                 qPrintable(path + QStringLiteral(": ") + secretIn(bytes)));
    }
    QByteArray csvBytes;
    QVERIFY(fs::readFile(csv, &csvBytes, nullptr));
    // The reading's row has to be there, so the search of the CSV file covered real data.
    QVERIFY(csvBytes.endsWith(",27.8,45.0\r\n"));

    QVERIFY(messages.size() > 5);
    QVERIFY2(secretIn(debugText.toUtf8()).isEmpty(), qPrintable(secretIn(debugText.toUtf8())));
    for (const QString &m : std::as_const(messages))
        QVERIFY2(secretIn(m.toUtf8()).isEmpty(), qPrintable(m));
    for (const QString &s : std::as_const(statuses))
        QVERIFY2(secretIn(s.toUtf8()).isEmpty(), qPrintable(s));
}

// The windows are real widgets, so this test needs a full QApplication, unlike the guiless device
// tests.
QTEST_MAIN(TestSecrets)
#include "TestSecrets.moc"
