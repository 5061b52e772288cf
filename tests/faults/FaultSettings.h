#pragma once

// The two settings contents that the killed-save test alternates between, and the quiet
// store a SettingsFiles needs around it when nobody looks.

#include "platform/CredentialStore.h"
#include "settings/Setting.h"
#include "settings/VariableSlots.h"

namespace nimbrel::test
{

// Contents 0 and 1 differ in every value and in length, so that a file cut short or made
// of both shows.
inline void applySettingsContents(SettingsAccess &boxes, VariableSlots &slotTable, int which)
{
    const bool first = which == 0;
    boxes.setSetting(Setting::MemberSignIn,
                     first ? QStringLiteral("lab") : QStringLiteral("station, north field"));
    boxes.setSetting(Setting::FeedPath,
                     first ? QStringLiteral("site/t1") : QStringLiteral("site/weather/roof-2"));
    boxes.setSetting(Setting::FeedPassword, first ? QStringLiteral("a") : QStringLiteral("b"));
    boxes.setSetting(Setting::ComPort,
                     first ? QStringLiteral("1") : QStringLiteral("/dev/ttyUSB0"));
    boxes.setSetting(Setting::PortSpeed, first ? QStringLiteral("9600") : QStringLiteral("115200"));
    boxes.setSetting(Setting::Interval, first ? QStringLiteral("1") : QStringLiteral("15"));
    boxes.setSetting(Setting::TimeOut, first ? QStringLiteral("5") : QStringLiteral("2.5"));
    boxes.setSetting(Setting::Trigger, first ? QStringLiteral("33") : QStringLiteral("63"));
    boxes.setSetting(Setting::Delimiter, first ? QStringLiteral(",") : QStringLiteral(";"));
    boxes.setSetting(Setting::EndOfData, first ? QStringLiteral("13") : QStringLiteral("10"));
    for (int i = 0; i < kSlotCount; ++i) {
        slotTable[i].varUsed = VarFlag::fromNumber(first ? (i < 2 ? 1 : 0) : 1);
        slotTable[i].varName =
            first ? QStringLiteral("v%1").arg(i) : QStringLiteral("reading number %1").arg(i);
    }
}

// A store that takes every request and never answers.
class SilentStore : public CredentialStore
{
public:
    void write(const QString &, const QString &, const QString &) override {}
    void read(const QString &, const QString &) override {}
};

} // namespace nimbrel::test
