#pragma once

#include "settings/Setting.h"
#include "uplink/PostOutcome.h"
#include "uplink/Reading.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace nimbrel
{

// Facts the gateway unit reports. Front ends put them into their own words.

// Why Start left the cycle stopped.
struct StartRefusal {
    enum class Kind {
        Setting,      // a setting's text cannot be taken: setting, text, reason
        PortName,     // the COM port text names no usable port: device (as typed), reason
        LineSettings, // the port refused the line settings: device, lineSettings, reason
        PortOpen,     // the device could not be opened: device, reason
        PortInUse,    // another program holds the device: device, reason
    };
    Kind kind = Kind::Setting;
    Setting setting = Setting::ComPort;
    QString text; // the setting's text as it stood
    QString comPort;
    QString device;
    QString lineSettings;
    QString reason;
};

// Why a reading was given up without reaching the service.
enum class DropCause {
    Refused,  // the service refused it, or its post cannot be made
    Replaced, // a newer reading took its place while it waited
    Stopped,  // Stop (or the program's end) while it waited or was in flight
};

} // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::StartRefusal)
