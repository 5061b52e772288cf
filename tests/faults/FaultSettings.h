#pragma once

// The two settings contents that the killed-save test alternates between, and the quiet
// parts a SettingsFiles needs around it when nobody looks.

#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "platform/CredentialStore.h"

namespace nimbrel::test
{

// Contents 0 and 1 differ in every value and in length, so that a file cut short or made
// of both shows.
inline void applySettingsContents(GatewayState &state, int which)
{
    SettingsAccess &boxes = state.settings;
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
        state.slotTable[i].varUsed = VarFlag::fromNumber(first ? (i < 2 ? 1 : 0) : 1);
        state.slotTable[i].varName =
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

// Shows nothing and keeps nothing.
class NullView : public GatewayView
{
public:
    void debugMessage(const QString &) override {}
    void setStatus(const QString &) override {}
    void setStartButton(const QString &, bool) override {}
    bool debugWindowVisible() const override { return false; }
    void showDebugWindow() override {}
};

} // namespace nimbrel::test
