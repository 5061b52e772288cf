// The settings' texts as typed values, read again whenever a text changes.

#include "settings/DeviceConfiguration.h"

#include <QTest>

using namespace nimbrel;

// Each test fills a SettingsTable and looks at what is read from it or heard about it. A field
// keeps its text as typed, and has a value only when that text can be used; otherwise it has a
// reason.
class TestDeviceConfiguration : public QObject
{
    Q_OBJECT
private slots:
    void values()
    {
        SettingsTable settings;
        settings.setSetting(Setting::ComPort, QStringLiteral(" 3\t"));
        settings.setSetting(Setting::PortSpeed, QStringLiteral(" 9600 "));
        // Zero minutes is a usable interval, unlike a baud rate of 0, which refusals() expects to
        // be turned down.
        settings.setSetting(Setting::Interval, QStringLiteral("0"));
        // Seconds with a decimal comma: 2,5 becomes 2500 ms.
        settings.setSetting(Setting::TimeOut, QStringLiteral("2,5"));
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        settings.setSetting(Setting::EndOfData, QStringLiteral(" 13"));
        settings.setSetting(Setting::Delimiter, QStringLiteral(" , "));
        const DeviceConfiguration device = readDeviceConfiguration(settings);
        // Blanks and tabs around the port are dropped from the value, while text keeps them.
        QCOMPARE(device.comPort.value, std::optional<QString>(QStringLiteral("3")));
        QCOMPARE(device.comPort.text, QStringLiteral(" 3\t"));
        QCOMPARE(device.portSpeed.value, std::optional<qint32>(9600));
        QCOMPARE(device.intervalMinutes.value, std::optional<qint64>(0));
        QCOMPARE(device.timeOutMs.value, std::optional<int>(2500));
        QCOMPARE(device.trigger.value, std::optional<int>(33));
        QCOMPARE(device.endOfData.value, std::optional<int>(13));
        // The delimiter is taken as typed, blanks and all.
        QCOMPARE(device.delimiter, QStringLiteral(" , "));
    }

    // What cannot be taken keeps its text and says why, in the words of a refused Start.
    void refusals()
    {
        SettingsTable settings;
        settings.setSetting(Setting::ComPort, QStringLiteral("  "));
        settings.setSetting(Setting::PortSpeed, QStringLiteral("0"));
        settings.setSetting(Setting::Interval, QStringLiteral("-1"));
        // A tenth of a millisecond leaves 0 whole milliseconds, so it is refused although the
        // number itself is above 0.
        settings.setSetting(Setting::TimeOut, QStringLiteral("0.0001"));
        // One past the largest code.
        settings.setSetting(Setting::Trigger, QStringLiteral("256"));
        settings.setSetting(Setting::EndOfData, QStringLiteral("x"));
        const DeviceConfiguration device = readDeviceConfiguration(settings);
        // Blanks alone leave no port name once trimmed.
        QVERIFY(!device.comPort.value);
        QVERIFY(device.comPort.reason.startsWith(QStringLiteral("is not usable: ")));
        QCOMPARE(device.portSpeed.reason, QStringLiteral("is not a whole baud rate above 0"));
        QCOMPARE(device.intervalMinutes.reason, QStringLiteral("is not a whole number of minutes"));
        QCOMPARE(device.timeOutMs.reason, QStringLiteral("is not above 0 (whole milliseconds)"));
        QCOMPARE(device.trigger.reason, QStringLiteral("is not a code from 0 to 255"));
        QCOMPARE(device.endOfData.text, QStringLiteral("x"));
        QVERIFY(!device.endOfData.value);
    }

    // A listener hears each change once, and nothing after it is removed.
    void changeListeners()
    {
        SettingsTable settings;
        QList<Setting> heard;
        const int id = settings.addChangeListener([&](Setting s) { heard << s; });
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        // The same text again is no change, so heard gets Trigger only once.
        settings.setSetting(Setting::Trigger, QStringLiteral("33"));
        settings.setSetting(Setting::FeedPath, QStringLiteral("a/b"));
        QCOMPARE(heard, (QList<Setting>{Setting::Trigger, Setting::FeedPath}));
        settings.removeChangeListener(id);
        settings.setSetting(Setting::Trigger, QStringLiteral("34"));
        // Still the two from before: the change to 34 came after the removal.
        QCOMPARE(heard.size(), 2);
        // The configuration is read from the table on request, with no listener involved.
        QCOMPARE(readFeedConfiguration(settings).feedPath, QStringLiteral("a/b"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceConfiguration)
#include "TestDeviceConfiguration.moc"
