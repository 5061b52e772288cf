/*
 * Shows the fixed help text in a top-level window of its own. The constructor leaves the label
 * empty; whoever opens the window calls writeHelpText() to fill it.
 */
#include "ui/HelpWindow.h"

#include "settings/Setting.h"
#include "ui/Controls.h"

#include <QStringList>

namespace nimbrel
{

HelpWindow::HelpWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Help"));
    // Closing deletes the window, so an owner may not keep a plain pointer to it. MainWindow tests
    // its pointer on each opening and makes a new window when there is none.
    setAttribute(Qt::WA_DeleteOnClose);
    controls::useLayoutFont(this);
    m_helpText = controls::label(this, "Label1", QString(), 120, 120, 5295, 5655);
    resize(twipsSize(this, 6000, 6195));
}

// Static, so the text can be had without a window. The default address comes from
// defaultBackendLocation(), which keeps the help in step with the settings code.
QString HelpWindow::helpText()
{
    const QStringList lines = {
        QStringLiteral("Nimbrel data gateway"),
        QStringLiteral("Simple serial port/USB datalogger."),
        QStringLiteral("See Nimbrel for device schematics and firmware."),
        QString(),
        QStringLiteral("Use:"),
        QStringLiteral("Start/Stop: Press to start and stop data aquisition."),
        QStringLiteral("File: choose a file to save CSV formatted data.(not implemented in alpha)"),
        QString(),
        QStringLiteral("Nimbrel settings:"),
        QStringLiteral("Backend location: data logger backend address (") +
            defaultBackendLocation() + QStringLiteral(")."),
        QStringLiteral("Member sign-in: your Nimbrel username."),
        QStringLiteral("Feed path: the path assigned to your feed on Nimbrel."),
        QStringLiteral("Feed password: the password you gave your feed on the Nimbrel setup page."),
        QStringLiteral("Variables:enter the variable path assigned to each variable, ordered as "
                       "they appear in the device data packet."),
        QString(),
        QStringLiteral("Device settings:"),
        QStringLiteral("Interval: how often to take measurements."),
        QStringLiteral("Time Out: how long to wait for the device to respond before giving up."),
        QStringLiteral("Trigger Character: this is sent to the device to trigger a reading."),
        QStringLiteral("Value delimiter: the character that seperates multiple data readings "
                       "(example: 27.8,28.9,30.1)."),
        QStringLiteral("End of data character: ASCII code for the character indicating the end "
                       "of a data packet."),
    };
    // The empty strings above become the blank lines between sections. The last line gets no CR LF
    // after it.
    return lines.join(QStringLiteral("\r\n"));
}

void HelpWindow::writeHelpText()
{
    m_helpText->setText(helpText());
}

} // namespace nimbrel
