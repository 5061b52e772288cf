/*
 * Lists the serial ports Qt finds, sorted by name, and words an entry for display.
 */
#include "platform/SerialPortList.h"

#include <QCollator>
#include <QSerialPortInfo>
#include <QStringList>

#include <algorithm>

namespace nimbrel
{

std::vector<SerialPortEntry> availableSerialPorts()
{
    std::vector<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        QStringList about;
        if (!info.description().isEmpty())
            about.append(info.description());
        // A maker that only repeats the description is left out, so the text does not say it
        // twice.
        if (!info.manufacturer().isEmpty() && info.manufacturer() != info.description())
            about.append(info.manufacturer());
        ports.push_back({info.portName(), about.join(QStringLiteral(", ")), info.systemLocation()});
    }
    // ttyS2 before ttyS10, as people count them.
    QCollator collator;
    // Digits compare as numbers: 2 comes before 10, where plain text order would put "10" first.
    collator.setNumericMode(true);
    std::sort(ports.begin(), ports.end(), [&](const SerialPortEntry &a, const SerialPortEntry &b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return ports;
}

QString portDisplayText(const SerialPortEntry &entry)
{
    // With neither description nor maker the name stands alone, without empty brackets.
    if (entry.description.isEmpty())
        return entry.name;
    return entry.name + QStringLiteral(" (") + entry.description + QLatin1Char(')');
}

} // namespace nimbrel
