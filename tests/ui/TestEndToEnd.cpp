// Through the widgets, against real parts: the simulated logger on a pseudo-terminal and
// the local backend on 127.0.0.1. Start, posts, the CSV log file, Stop, Test, and the end
// of the program while it runs.

#include "tests/support/GatewayInternals.h"
#include "tests/ui/UiTestSupport.h"

#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "platform/QtTcpClient.h"
#include "ui/DebugWindow.h"
#include "ui/MainWindow.h"
#include "ui/VariableSetupDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSslCertificate>
#include <QTest>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

// A file that cannot be opened reads as empty, the same as one with nothing in it, so a comparison
// with expected lines fails either way.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Given to the framer as its clock, so that the time stamp in the CSV file is known in advance.
// The offset of 3600 s is part of the value and shows as +01:00, whatever time zone the machine is
// in: 2026-12-22T10:15:00+01:00.
QDateTime fixedTime()
{
    return QDateTime(QDate(2026, 12, 22), QTime(10, 15, 0), Qt::OffsetFromUTC, 3600);
}

} // namespace

// Each test starts the tools it needs, drives a window through its widgets and then compares what
// the backend printed, the Debug window's log, the status area and the CSV file. The folder is
// shared by all tests of a run, so a file made by one is still there for the next; the tests
// therefore write CSV files of different names, while the certificate is reused on purpose.
class TestEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Null in a test that needs no device, such as the https one.
    std::unique_ptr<ToolProcess> m_logger;
    std::unique_ptr<ToolProcess> m_backend;
    // Path of the link to the logger's device, entered as the com port. It is known before the
    // logger runs, unlike the device's own path.
    QString m_link;
    // The backend's port as text, just as it printed it; set by startTools and needed by
    // enterSettings.
    QString m_port;

    // Backend first, then logger; returns once both can be used. Has to run before enterSettings,
    // which takes the port and the link from here.
    void startTools(const QStringList &loggerArgs, const QStringList &backendArgs = {})
    {
        m_backend = std::make_unique<ToolProcess>();
        // Port 0 lets the system choose a free port, so the real one has to be read from the
        // LISTENING line.
        QVERIFY2(m_backend->start(QStringLiteral("nimbrel-backend"),
                                  QStringList{QStringLiteral("--port"), QStringLiteral("0")} +
                                      backendArgs),
                 qPrintable(m_backend->errorString()));
        const auto port = m_backend->waitForLine(QStringLiteral("LISTENING "));
        QVERIFY(port);
        m_port = *port;
        m_link = m_dir.filePath(QStringLiteral("logger"));
        m_logger = std::make_unique<ToolProcess>();
        QVERIFY2(m_logger->start(QStringLiteral("nimbrel-simlogger"),
                                 QStringList{QStringLiteral("--link"), m_link} + loggerArgs),
                 qPrintable(m_logger->errorString()));
        QVERIFY(m_logger->waitForLine(QStringLiteral("DEVICE ")));
        // The window opens the link, not the path in the DEVICE line, so the link itself has to be
        // there before a test goes on.
        QTRY_VERIFY(QFileInfo::exists(m_link));
    }

    // Finds a button by object name, null if there is none. As the tests use them: Command1
    // starts, Command2 chooses the log file, Command3 stops, Command4 sends the test post and
    // Command7 opens the variable setup.
    QPushButton *button(MainWindow &w, const char *name)
    {
        return w.centralWidget()->findChild<QPushButton *>(QLatin1String(name));
    }

    // Everything as an operator would enter it.
    void enterSettings(MainWindow &w, const QString &delimiter)
    {
        typeInto(w.box(Setting::BackendLocation),
                 QStringLiteral("http://127.0.0.1:%1/backend").arg(m_port));
        typeInto(w.box(Setting::MemberSignIn), QStringLiteral("member1"));
        typeInto(w.box(Setting::FeedPath), QStringLiteral("feed1"));
        // As an operator does: click into the box and type, nothing selected first.
        QLineEdit *password = w.box(Setting::FeedPassword);
        QTest::mouseClick(password, Qt::LeftButton);
        QTest::keyClicks(password, QStringLiteral("pw"));
        typeInto(w.box(Setting::ComPort), m_link);
        typeInto(w.box(Setting::PortSpeed), QStringLiteral("9600"));
        typeInto(w.box(Setting::Interval), QStringLiteral("1"));
        typeInto(w.box(Setting::TimeOut), QStringLiteral("5"));
        // 33 is the character code of "!", the byte the simulated logger answers by default.
        typeInto(w.box(Setting::Trigger), QStringLiteral("33"));
        typeInto(w.box(Setting::Delimiter), delimiter);
        // 13 is carriage return, the logger's default end byte.
        typeInto(w.box(Setting::EndOfData), QStringLiteral("13"));
        // Two variables for the two values of a packet: 27.8,45.0 is posted as temp=27.8 and
        // rh=45.0. A different number of values would be a mismatch.
        setVariables(w, {{true, QStringLiteral("temp")}, {true, QStringLiteral("rh")}});
    }

    // Replaces the whole variable table through the dialog, as OK would for an operator.
    void setVariables(MainWindow &w, const QList<QPair<bool, QString>> &rows)
    {
        button(w, "Command7")->click();
        // Fetched only after the click that opens the dialog; the click returns with the dialog
        // still open, so it can be filled in here.
        VariableSetupDialog *d = w.variableSetup();
        // Goes through every row, not just the given ones: going from two variables to one has to
        // untick and empty the second row, or it would still count.
        for (int i = 0; i < VariableSetupDialog::kRows; ++i) {
            const bool ticked = i < rows.size() && rows[i].first;
            d->check1(i)->setChecked(ticked);
            typeInto(d->text1(i), i < rows.size() ? rows[i].second : QString());
        }
        d->okButton()->click();
    }

private slots:
    // Runs after every test, a failed one too. The test's own window is a local and is already
    // gone by then.
    void cleanup()
    {
        m_logger.reset();
        m_backend.reset();
    }

    void startPostsStopAndTest()
    {
        startTools({QStringLiteral("--values"), QStringLiteral("27.8,45.0")});
        TestWindow w;
        w->show();
        // Set before Start, so that the first packet already carries the fixed time.
        GatewayInternals::framer(w->gateway()).setClock(fixedTime);
        // No stored password: the box starts empty, so what is typed is the password.
        QCOMPARE(w->box(Setting::FeedPassword)->text(), QString());
        enterSettings(*w, QStringLiteral(","));
        QCOMPARE(w->variableSummaryLabel()->text(), QStringLiteral("temp, rh, "));
        // Opened before the log file is chosen, since messages are dropped while the window is not
        // shown and the "Saving to:" line is expected below.
        w->findChild<QAction *>(QStringLiteral("debug"))->trigger();
        const QString csv = m_dir.filePath(QStringLiteral("readings.csv"));
        // The answer has to be queued before the click, which is what brings up the save dialog.
        w.saveDialog->answers.push_back(csv);
        button(*w, "Command2")->click();

        button(*w, "Command1")->click();
        QCOMPARE(button(*w, "Command1")->text(), QStringLiteral("Logging..."));
        QVERIFY(!button(*w, "Command1")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(), QStringLiteral("Total saved: 1"), 10000);
        // The backend's output comes through a pipe of its own and may lag behind the status area,
        // so it is waited for separately.
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->countLines(QStringLiteral("--- request ")), 1, 10000);
        const QByteArray posted = m_backend->output();
        QVERIFY(posted.contains("POST /backend HTTP/1.0\r\n"));
        QVERIFY(posted.contains("user=member1"));
        QVERIFY(posted.contains("feed=feed1&feedpassword=pw&temp="));
        QVERIFY(posted.contains("temp=27.8"));
        QVERIFY(posted.contains("rh=45.0"));

        DebugWindow *debug = w->debugWindow();
        QTRY_VERIFY_WITH_TIMEOUT(
            debug->logText().startsWith(QStringLiteral("Disconnected from Server \r\n")), 10000);
        const QString log = debug->logText();
        // The log is newest first, so its end is the start of the run read upwards: file chosen,
        // Started, Requesting packet, then the packet itself.
        QVERIFY(
            log.endsWith(QStringLiteral("27.8,45.0\r\nRequesting packet\r\nStarted\r\nSaving to:") +
                         csv + QStringLiteral("\r\n")));
        QVERIFY(log.contains(QStringLiteral("HTTP/1.0 200 OK")));
        // The password went out in the body checked above, but must not appear in the log.
        QVERIFY(!log.contains(QStringLiteral("feedpassword=pw")));
        QCOMPARE(readFile(csv), QByteArray("2026-12-22T10:15:00+01:00,27.8,45.0\r\n"));
        saveScreenshot(w.window.get(), QStringLiteral("end-to-end-main-window"));
        saveScreenshot(debug, QStringLiteral("end-to-end-debug-window"));

        button(*w, "Command3")->click();
        QCOMPARE(button(*w, "Command1")->text(), QStringLiteral("Start"));
        QVERIFY(button(*w, "Command1")->isEnabled());
        // Checked without waiting: Stop takes effect within the click.
        QVERIFY(debug->logText().startsWith(QStringLiteral("Stopped\r\n")));
        QCOMPARE(w->statusArea()->text(), QStringLiteral("Total saved: 1"));

        button(*w, "Command4")->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->countLines(QStringLiteral("--- request ")), 2, 10000);
        QVERIFY(m_backend->output().contains("test=test"));
        // The top line was "Stopped" just before, so this cannot be met by the disconnect of the
        // first post.
        QTRY_VERIFY_WITH_TIMEOUT(
            debug->logText().startsWith(QStringLiteral("Disconnected from Server \r\n")), 10000);
        // Only the accepted packet went into the log file.
        QCOMPARE(readFile(csv), QByteArray("2026-12-22T10:15:00+01:00,27.8,45.0\r\n"));
    }

    // A failed post that announced a retry, then Stop: the Readings window's last post no
    // longer promises the retry that will not come.
    void stopTakesTheAnnouncedRetryAway()
    {
        startTools({QStringLiteral("--values"), QStringLiteral("27.8,45.0")},
                   {QStringLiteral("--status"), QStringLiteral("503 Service Unavailable")});
        TestWindow w;
        enterSettings(*w, QStringLiteral(","));
        button(*w, "Command1")->click();
        // Stop has to come while the retry is still pending, so the announcement is waited for
        // first.
        QTRY_COMPARE_WITH_TIMEOUT(
            w->readings().lastPostOutcome(),
            QStringLiteral("Post not accepted: 503 Service Unavailable; retry in 5 s"), 10000);
        button(*w, "Command3")->click();
        // The packet whose retry is cancelled is counted as not posted.
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(),
                                  QStringLiteral("Total saved: 0, not posted: 1"), 10000);
        QCOMPARE(w->readings().lastPostOutcome(),
                 QStringLiteral("Post not accepted: 503 Service Unavailable"));
    }

    // A log file that takes no lines stays named beside the counts that the post brings
    // right after, until a line goes in again.
    void logFileFailureStaysInView()
    {
        startTools({QStringLiteral("--values"), QStringLiteral("27.8,45.0")});
        TestWindow w;
        enterSettings(*w, QStringLiteral(","));
        // The folder "missing" is never created, so opening the file fails with the system's text
        // for that.
        w.saveDialog->answers.push_back(m_dir.filePath(QStringLiteral("missing/readings.csv")));
        button(*w, "Command2")->click();
        button(*w, "Command1")->click();
        // The post goes out even though the log file could not be written.
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->countLines(QStringLiteral("--- request ")), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            w->statusArea()->text(),
            QStringLiteral("Log file not written: No such file or directory; Total saved: 1"),
            10000);

        const QString csv = m_dir.filePath(QStringLiteral("written.csv"));
        w.saveDialog->answers.push_back(csv);
        button(*w, "Command2")->click();
        button(*w, "Command3")->click();
        button(*w, "Command1")->click();
        // The whole text is compared, so the failure notice must have gone.
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(), QStringLiteral("Total saved: 1"), 10000);
        QVERIFY(!readFile(csv).isEmpty());
    }

    // Values that hold a comma or a quote are quoted in the log file; a packet that does
    // not match the variables is neither posted nor logged to the file.
    void csvQuotingAndMismatch()
    {
        // With ";" as delimiter this is one packet of two values, a,b and c"d.
        startTools({QStringLiteral("--values"), QStringLiteral("a,b;c\"d"),
                    QStringLiteral("--delimiter"), QStringLiteral(";")});
        TestWindow w;
        w->show();
        GatewayInternals::framer(w->gateway()).setClock(fixedTime);
        enterSettings(*w, QStringLiteral(";"));
        const QString csv = m_dir.filePath(QStringLiteral("quoted.csv"));
        w.saveDialog->answers.push_back(csv);
        button(*w, "Command2")->click();

        button(*w, "Command1")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(), QStringLiteral("Total saved: 1"), 10000);
        // The file is separated by commas whatever the packet's delimiter: a,b is quoted for its
        // comma, and c"d is quoted with its quote doubled.
        QCOMPARE(readFile(csv), QByteArray("2026-12-22T10:15:00+01:00,\"a,b\",\"c\"\"d\"\r\n"));

        // One variable now: the next packet, with two values, does not match.
        setVariables(*w, {{true, QStringLiteral("temp")}});
        button(*w, "Command3")->click();
        button(*w, "Command1")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusArea()->text(),
                                  QStringLiteral("Data packet does not match variables defined."),
                                  10000);
        // Two answers show that the second packet was really sent; the file and the request count
        // stay as they were after the first.
        QCOMPARE(m_logger->countLines(QStringLiteral("SENT ")), 2);
        QCOMPARE(readFile(csv), QByteArray("2026-12-22T10:15:00+01:00,\"a,b\",\"c\"\"d\"\r\n"));
        QCOMPARE(m_backend->countLines(QStringLiteral("--- request ")), 1);
    }

    // An https Backend Location posts over TLS: refused against an unknown certificate,
    // accepted with the test CA put into the window's socket.
    void httpsThroughTheWindow_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("test CA trusted") << true;
        QTest::newRow("system CAs only") << false;
    }

    void httpsThroughTheWindow()
    {
        QFETCH(bool, trusted);
        const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
        const QString key = m_dir.filePath(QStringLiteral("key.pem"));
        // Made by the first row that runs and reused by the next, since the folder outlives a
        // single row.
        if (!QFile::exists(cert)) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=DNS:localhost,IP:127.0.0.1"});
            QVERIFY(openssl.waitForFinished(30000));
            QCOMPARE(openssl.exitCode(), 0);
        }
        // No logger here: the Test button posts without a device.
        m_backend = std::make_unique<ToolProcess>();
        QVERIFY(m_backend->start(QStringLiteral("nimbrel-backend"),
                                 {"--port", "0", "--tls-cert", cert, "--tls-key", key}));
        const auto port = m_backend->waitForLine(QStringLiteral("LISTENING "));
        QVERIFY(port);

        MainWindowParts parts;
        if (trusted) {
            auto socket = std::make_unique<QtTcpClient>();
            socket->addCaCertificates(QSslCertificate::fromPath(cert));
            // The shared_ptr keeps the lambda copyable, which a unique_ptr capture would not. The
            // prepared socket is moved out by the first call, so it serves one request for a
            // socket.
            parts.gateway.makeSocket = [held =
                                            std::make_shared<decltype(socket)>(std::move(socket))] {
                return std::unique_ptr<TcpClient>(std::move(*held));
            };
        }
        TestWindow w(std::move(parts));
        w->show();
        typeInto(w->box(Setting::BackendLocation),
                 QStringLiteral("https://127.0.0.1:%1/backend").arg(*port));
        button(*w, "Command4")->click();
        QVERIFY(w->debugWindowVisible());
        if (trusted) {
            QTRY_COMPARE_WITH_TIMEOUT(m_backend->countLines(QStringLiteral("--- request ")), 1,
                                      10000);
            QVERIFY(m_backend->output().contains("test=test"));
            QTRY_VERIFY_WITH_TIMEOUT(w->debugWindow()->logText().startsWith(
                                         QStringLiteral("Disconnected from Server \r\n")),
                                     10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                w->statusArea()->text().startsWith(QStringLiteral("Backend not reached")), 10000);
            // The handshake fails before any HTTP is sent, so the backend sees no request.
            QCOMPARE(m_backend->countLines(QStringLiteral("--- request ")), 0);
        }
    }

    // Exit, or the close box, while running: the process ends at once, with its windows,
    // logging no "Stopped" and saving nothing.
    void endWhileRunning_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Exit") << "exit";
        QTest::newRow("close box") << "close";
    }

    void endWhileRunning()
    {
        QFETCH(QString, how);
        startTools({});
        QTemporaryDir settings;
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral(NIMBREL_EXIT_CHILD), {settings.path(), m_link, m_port, how});
        QVERIFY(child.waitForStarted(5000));
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        // The 30 s are longer than the child's own limit of 20 s, so a child that gets stuck
        // reports TIMEOUT itself and its output is shown.
        while (!out.contains("EXITING") && child.state() != QProcess::NotRunning &&
               waited.elapsed() < 30000) {
            child.waitForReadyRead(100);
            out += child.readAll();
        }
        QVERIFY2(out.contains("EXITING"), out.constData());
        // Qt's lock file of the port, in the shared lock folder: another user's program could
        // not remove it if it stayed.
        QString lockName = m_link;
        // The lock is named after the port's path with slashes turned to underscores:
        // /tmp/x/logger gives LCK.._tmp_x_logger.
        lockName.replace(QLatin1Char('/'), QLatin1Char('_'));
        const auto lockFiles = [&lockName] {
            QStringList found;
            for (const char *dir : {"/var/lock", "/run/lock"}) {
                if (QFileInfo::exists(QLatin1String(dir) + QStringLiteral("/LCK..") + lockName))
                    found << QLatin1String(dir);
            }
            return found;
        };
        // Looked up before waiting for the end. Whether there is a lock depends on the machine, so
        // its removal is checked only where one was seen.
        const bool locked = !lockFiles().isEmpty();
        // It ends right away; 5 s only guards against a hang.
        QVERIFY2(child.waitForFinished(5000), out.constData());
        out += child.readAll();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // The child returns 2 for bad arguments, 3 if it went on after Exit and 4 on its timeout.
        QCOMPARE(child.exitCode(), 0);
        // The child prints this right after the call that ends it, so its absence shows that the
        // call did not return.
        QVERIFY2(!out.contains("STILL RUNNING"), out.constData());
        QVERIFY2(!out.contains("TOP Stopped"), out.constData());
        // Either line may be the one seen, but one has to be: it proves that log changes reached
        // the output, without which the missing "Stopped" would mean nothing.
        QVERIFY(out.contains("TOP Disconnected from Server ") || out.contains("TOP 27.8,45.0"));
        QVERIFY(QDir(settings.path()).entryList(QDir::Files).isEmpty());
        if (locked)
            QCOMPARE(lockFiles(), QStringList());
    }
};

// Widgets need a QApplication, so this is not the GUI-less main.
QTEST_MAIN(TestEndToEnd)
#include "TestEndToEnd.moc"
