/*
 * Builds a gateway whose serial port, socket, timers and credential store are fakes, and keeps
 * handles to those a test drives. FakeParts creates them, notes plain pointers and puts ownership
 * into its parts; FakeGateway moves these into the gateway, then binds references to the fakes and
 * to the gateway's inner parts. Those references hold only while the FakeGateway lives.
 */
#pragma once

#include "BuildConfig.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "tests/support/EventJournal.h"
#include "tests/support/FakeSerialPort.h"
#include "tests/support/FakeTcpClient.h"
#include "tests/support/FakeTimer.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/NullCredentialStore.h"
#include "uplink/Uplink.h"

#include <memory>

namespace nimbrel::test
{

// The gateway unit on parts the test plays: the device, the server and every timer.
struct FakeParts {
    explicit FakeParts(EventJournal *journal = nullptr)
    {
        auto serial = std::make_unique<FakeSerialPort>(journal);
        auto t1 = std::make_unique<FakeTimer>(QStringLiteral("timer1"), journal);
        auto t2 = std::make_unique<FakeTimer>(QStringLiteral("timer2"), journal);
        // The delivery's own waits stay out of the journal: it tells of the cycle's parts.
        auto retry = std::make_unique<FakeTimer>(QStringLiteral("retry"));
        auto reply = std::make_unique<FakeTimer>(QStringLiteral("reply"));
        // The pointers are taken before the moves below, which leave the local unique_ptrs null.
        port = serial.get();
        timer1 = t1.get();
        timer2 = t2.get();
        retryTimer = retry.get();
        replyTimer = reply.get();
        parts.serialPort = std::move(serial);
        parts.timer1 = std::move(t1);
        parts.timer2 = std::move(t2);
        parts.retryTimer = std::move(retry);
        parts.replyTimer = std::move(reply);
        // The socket pointer stays null until this factory runs, and each run points it at the
        // newest client. The lambda holds this, so the FakeParts must stay at its address while
        // the factory can still be called.
        parts.makeSocket = [this, journal] {
            auto client = std::make_unique<FakeTcpClient>(journal);
            socket = client.get();
            return client;
        };
        parts.store = std::make_unique<NullCredentialStore>();
    }

    GatewayParts parts;
    FakeSerialPort *port = nullptr;
    FakeTcpClient *socket = nullptr;
    FakeTimer *timer1 = nullptr;
    FakeTimer *timer2 = nullptr;
    FakeTimer *retryTimer = nullptr;
    FakeTimer *replyTimer = nullptr;
};

inline const QString kTestServiceHost = QStringLiteral("service.test");

// A gateway on fake parts with its settings in a table.
struct FakeGateway {
    explicit FakeGateway(EventJournal *journal = nullptr, const QString &directory = {},
                         const QString &serviceHost = kTestServiceHost)
        : fake(journal), gateway(std::move(fake.parts), settings, directory, serviceHost)
    {
    }

    // Members are built in this order and destroyed in reverse: settings and fake must exist
    // before gateway takes them, and they outlive it.
    SettingsTable settings;
    FakeParts fake;
    Gateway gateway;
    FakeSerialPort &port = *fake.port;
    // Needs the gateway's constructor to have called makeSocket, as fake.socket is null before
    // that.
    FakeTcpClient &socket = *fake.socket;
    FakeTimer &timer1 = *fake.timer1;
    FakeTimer &timer2 = *fake.timer2;
    FakeTimer &retryTimer = *fake.retryTimer;
    FakeTimer &replyTimer = *fake.replyTimer;
    GatewayInternals::View state = GatewayInternals::state(gateway);
    DeviceCycle &cycle = GatewayInternals::cycle(gateway);
    Framer &framer = GatewayInternals::framer(gateway);
    CsvLog &csvLog = GatewayInternals::csvLog(gateway);
    Uplink &uplink = GatewayInternals::uplink(gateway);
};

} // namespace nimbrel::test
