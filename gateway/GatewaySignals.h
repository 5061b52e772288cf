#pragma once

#include "gateway/GatewayEvents.h"
#include "gateway/Statistics.h"
#include "settings/SettingsEvents.h"

#include <QList>
#include <QObject>
#include <QString>

namespace nimbrel
{

// What the gateway tells its front ends, in one list: the gateway's parts emit these
// themselves (the gateway is this object), so no part's signals are copied and forwarded.
class GatewaySignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // The settings passed Start's checks; the port is opened next.
    void starting();
    void started(const QString &device);
    void startRefused(const nimbrel::StartRefusal &refusal);
    void stopped();
    void packetRequested();
    // A minute tick found the trigger or the time-out unusable; the cycle goes on.
    void requestSkipped(nimbrel::Setting setting);
    void triggerNotSent(const QString &device, const QString &reason);
    void deviceNotResponding();
    void packetAccepted(const nimbrel::Reading &reading);
    void packetMismatch(int valueCount, int expectedCount);
    void packetTooLong();
    void endOfDataInvalid(const QString &text);
    void logFileNotWritten(const QString &reason);
    // A line went into the log file after one did not.
    void logFileWrittenAgain();
    void postSent(bool test);
    void postAccepted(int statusCode, const QString &reasonPhrase, bool test);
    void postFailed(const nimbrel::PostFailure &failure);
    // A reading that will not reach the service.
    void readingDropped(const nimbrel::Reading &reading, nimbrel::DropCause cause);
    void deviceLost(const QString &device);
    void deviceStillLost(const QString &device);
    void deviceReopened(const QString &device);
    // The device did not open at Start and is tried again in retryInMs; the cycle begins
    // (started) once it opens.
    void waitingForDevice(const QString &device, const QString &reason, qint64 retryInMs);
    // Every line of the diagnostic log, whether or not anyone shows it.
    void debugMessage(const QString &info);
    // The settings files' outcomes (the password's own are SettingsFiles' signals).
    void settingsSaved(nimbrel::SettingsFile file, bool clearsFailure);
    void settingsNotSaved(nimbrel::SettingsFile file, const nimbrel::SaveFailure &failure);
    void settingsDamaged(const nimbrel::LoadProblem &problem,
                         const QList<nimbrel::LoadProblem> &earlier);
    // A file the load did not find: its settings keep their start-up texts.
    void settingsFileNotFound(nimbrel::SettingsFile file, const QString &path);
    void passwordReadLate(bool afterNotRead);
    void passwordStored();
    void passwordNotStored(const nimbrel::PasswordNotStored &failure);
    // The record changed.
    void statisticsChanged(const nimbrel::Statistics &statistics);
    // A reading (never the Test post) was accepted, given up, or failed an attempt.
    void readingOutcome(const nimbrel::Reading &reading, const nimbrel::LastOutcome &outcome);
};

} // namespace nimbrel
