#pragma once

#include <QString>

#include <vector>

namespace nimbrel
{

// A serial port found on this machine, for offering in the COM port box.
struct SerialPortEntry {
    QString name;        // what goes into the box: ttyUSB0, COM3
    QString description; // what the system says it is, for the operator to recognise it
    QString location;    // the device path: /dev/ttyUSB0
};

// The ports the system knows of now, by name.
std::vector<SerialPortEntry> availableSerialPorts();

// The name, with the description and maker in brackets when the system gives them:
// "ttyUSB0 (FT232R USB UART, FTDI)".
QString portDisplayText(const SerialPortEntry &entry);

} // namespace nimbrel
