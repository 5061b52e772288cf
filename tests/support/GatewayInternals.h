#pragma once

// The gateway's inner parts, for tests and benchmarks that look at what a front end never
// sees (the packet buffer, the form's fields, the request that waits for its connection).
// Front ends use the gateway's commands, its statistics and its signals.

#include "gateway/CsvLog.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "settings/SettingsFiles.h"
#include "uplink/FormPost.h"
#include "uplink/Uplink.h"

namespace nimbrel
{

struct GatewayInternals {
    // What the parts hold, under the names the routines give them.
    struct View {
        SettingsAccess &settings;
        VariableSlots &slotTable;
        const QByteArray &dataBuffer;
        const std::optional<int> &lastVar;
        const qint64 &minuteCount;
        const qint64 &intervalMinutes;
        const QString &logFileName;
        const std::array<QString, kFormFieldCount> &postName;
        const std::array<QString, kFormFieldCount> &postValue;
        const BackendAddress &backend;

        QString setting(Setting s) const { return settings.setting(s); }
    };

    static View state(Gateway &g)
    {
        const DeviceCycle &c = *g.m_cycle;
        const Framer &f = *g.m_framer;
        return View{g.m_settings,
                    g.m_slotTable,
                    f.dataBuffer(),
                    f.lastVar(),
                    c.minuteCount(),
                    c.intervalMinutes(),
                    g.m_csvLog->logFileName(),
                    g.m_form.names(),
                    g.m_form.values(),
                    g.m_backend};
    }
    static DeviceCycle &cycle(Gateway &g) { return *g.m_cycle; }
    static Framer &framer(Gateway &g) { return *g.m_framer; }
    static CsvLog &csvLog(Gateway &g) { return *g.m_csvLog; }
    static Uplink &uplink(Gateway &g) { return *g.m_uplink; }
    static FormBuilder &form(Gateway &g) { return g.m_form; }
    static SettingsFiles &settingsFiles(Gateway &g) { return *g.m_settingsFiles; }
    static SerialPort &serialPort(Gateway &g) { return *g.m_serialPort; }
    // Whether the parts build their diagnostic lines.
    static bool diagnosticsHeard(const Gateway &g) { return g.m_log.listening(); }
};

} // namespace nimbrel
