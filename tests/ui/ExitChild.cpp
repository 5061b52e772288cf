// A gateway run by the end-to-end test in a process of its own, so that the real end of
// the program can be seen from outside: it starts the cycle against the test's logger and
// backend, waits for the first post, then gives Exit (or closes the window). It prints the
// top line of the Debug window at every change, so a "Stopped" at the end would show.
//
// usage: ui_exit_child SETTINGS_DIR DEVICE BACKEND_PORT exit|close

#include "tests/support/GatewayInternals.h"
#include "ui/DebugWindow.h"
#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>

using namespace nimbrel;

namespace
{

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5) {
        say(QStringLiteral("usage: ui_exit_child SETTINGS_DIR DEVICE BACKEND_PORT exit|close"));
        return 2;
    }
    MainWindowParts parts;
    parts.settingsDirectory = args[1];
    parts.storedPassword = StoredPassword{};
    parts.serialPorts = [] { return std::vector<SerialPortEntry>(); };
    MainWindow window(std::move(parts));
    window.setSetting(Setting::BackendLocation,
                      QStringLiteral("http://127.0.0.1:%1/backend").arg(args[3]));
    window.setSetting(Setting::ComPort, args[2]);
    window.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
    window.setSetting(Setting::Interval, QStringLiteral("1"));
    window.setSetting(Setting::TimeOut, QStringLiteral("5"));
    window.setSetting(Setting::Trigger, QStringLiteral("33"));
    window.setSetting(Setting::Delimiter, QStringLiteral(","));
    window.setSetting(Setting::EndOfData, QStringLiteral("13"));
    for (int i = 0; i < 2; ++i) {
        GatewayInternals::state(window.gateway()).slotTable[i].varUsed = VarFlag::fromNumber(1);
        GatewayInternals::state(window.gateway()).slotTable[i].varName =
            QStringLiteral("v%1").arg(i);
    }
    window.show();
    window.showHelpWindow();
    window.showDebugWindow();
    QObject::connect(window.debugWindow()->logBox()->document(), &QTextDocument::contentsChanged,
                     [&window] {
                         say(QStringLiteral("TOP ") +
                             window.debugWindow()->logBox()->document()->firstBlock().text());
                     });

    auto *start = window.centralWidget()->findChild<QPushButton *>(QStringLiteral("Command1"));
    QTimer::singleShot(0, start, &QPushButton::click);

    const bool byMenu = args[4] == QLatin1String("exit");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.statusArea()->text() != QLatin1String("Total saved: 1"))
            return;
        poll.stop();
        say(QStringLiteral("EXITING"));
        if (byMenu)
            window.findChild<QAction *>(QStringLiteral("exitquit"))->trigger();
        else
            window.close();
        say(QStringLiteral("STILL RUNNING"));
        QCoreApplication::exit(3);
    });
    poll.start(20);
    QTimer::singleShot(20000, [] {
        say(QStringLiteral("TIMEOUT"));
        QCoreApplication::exit(4);
    });
    return app.exec();
}
