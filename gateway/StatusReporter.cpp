/*
 * Turns the gateway's signals into sentences for the status area, each sent out through the status
 * signal with a severity. The constructor makes the connections, and the free functions above it
 * build the longer texts. Three texts are remembered between signals: the device loss and the log
 * file failure are put in front of later counts, while the loss and the wait for a device are also
 * compared with the next text, so that a repeat stays silent. Later signals clear them again.
 */
#include "gateway/StatusReporter.h"

#include "gateway/Gateway.h"
#include "settings/SettingsFiles.h"
#include "settings/SettingsWording.h"

#include <utility>

namespace nimbrel
{

namespace
{

// What the status area says of a setting that cannot be taken; the log has the detail.
QString requirement(Setting setting)
{
    switch (setting) {
    case Setting::ComPort:
        return QStringLiteral("must be a port number or device name");
    case Setting::PortSpeed:
        return QStringLiteral("must be a whole baud rate above 0");
    case Setting::Interval:
        return QStringLiteral("must be a whole number, 0 or more");
    case Setting::TimeOut:
        return QStringLiteral("must be a number of seconds above 0");
    case Setting::Trigger:
    case Setting::EndOfData:
        return QStringLiteral("must be a code from 0 to 255");
    default:
        return {};
    }
}

QString settingRequirement(Setting setting)
{
    return settingLabel(setting) + QLatin1Char(' ') + requirement(setting);
}

} // namespace

QString startRefusalText(const StartRefusal &refusal)
{
    switch (refusal.kind) {
    case StartRefusal::Kind::Setting:
        return QStringLiteral("Not started: ") + settingRequirement(refusal.setting);
    case StartRefusal::Kind::PortName:
        return QStringLiteral("Not started: cannot use COM port %1: %2")
            .arg(refusal.comPort, refusal.reason);
    // These three show the reason alone; the refusal's device and lineSettings do not reach the
    // status area.
    case StartRefusal::Kind::LineSettings:
    case StartRefusal::Kind::PortOpen:
    case StartRefusal::Kind::PortInUse:
        return QStringLiteral("Not started: ") + refusal.reason;
    }
    // Reached only by a value outside the enumerators, since every kind returns above.
    return {};
}

namespace
{

// The failure without its retry part, which postFailureText adds.
QString failureText(const PostFailure &failure)
{
    switch (failure.kind) {
    case PostFailure::Kind::NotReached:
        return QStringLiteral("Backend not reached: ") + failure.reason;
    case PostFailure::Kind::ConnectionBroken:
        return QStringLiteral("Backend connection broken: ") + failure.reason;
    case PostFailure::Kind::NotAccepted: {
        // Status 404 with the phrase "Not Found" gives "404 Not Found"; an empty phrase gives
        // "404" with no trailing space.
        QString shown = QString::number(failure.statusCode);
        if (!failure.reasonPhrase.isEmpty())
            shown += QLatin1Char(' ') + failure.reasonPhrase;
        return QStringLiteral("Post not accepted: ") + shown;
    }
    // This kind and NoReply have fixed words; a reason in the failure is not shown.
    case PostFailure::Kind::NotUnderstood:
        return QStringLiteral("Post not accepted: reply not understood");
    case PostFailure::Kind::NoReply:
        return QStringLiteral("Post not accepted: no reply");
    // No prefix is added here, so the reason has to read as a whole sentence.
    case PostFailure::Kind::NotSent:
        return failure.reason;
    }
    return {};
}

} // namespace

QString retryText(qint64 ms)
{
    // Rounds up, so a wait of 1 ms reads as 1 s and not 0 s. Whole minutes are then shown as
    // minutes: 59001 ms becomes 60 s and reads "retry in 1 min", while 90000 ms stays "retry in 90
    // s".
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds >= 60 && seconds % 60 == 0)
        return QStringLiteral("retry in %1 min").arg(seconds / 60);
    return QStringLiteral("retry in %1 s").arg(seconds);
}

QString countsText(const Statistics &counts)
{
    QString text = QStringLiteral("Total saved: ") + QString::number(counts.savedSinceStart);
    // Readings not posted are named only once there are some: "Total saved: 12", then "Total
    // saved: 12, not posted: 2".
    if (counts.notPostedSinceStart > 0)
        text += QStringLiteral(", not posted: ") + QString::number(counts.notPostedSinceStart);
    return text;
}

QString postFailureText(const PostFailure &failure)
{
    const QString text = failureText(failure);
    // A negative retryInMs means that the post is given up; 0 still counts as a retry.
    return failure.retryInMs < 0 ? text
                                 : text + QStringLiteral("; ") + retryText(failure.retryInMs);
}

// Each connection has this reporter as its context object, so Qt drops it when the reporter is
// destroyed and the captured this is not used afterwards.
StatusReporter::StatusReporter(Gateway &gateway, QObject *parent)
    : QObject(parent), m_gateway(gateway)
{
    // The handlers capture say by value, because this local is gone once the constructor returns.
    auto say = [this](Severity severity, const QString &text) { emit status(text, severity); };
    using S = Severity;
    connect(&gateway, &Gateway::startRefused, this,
            [say](const StartRefusal &refusal) { say(S::Failure, startRefusalText(refusal)); });
    connect(&gateway, &Gateway::requestSkipped, this, [say](Setting setting) {
        say(S::Warning, QStringLiteral("Request skipped: ") + settingRequirement(setting));
    });
    connect(&gateway, &Gateway::triggerNotSent, this, [say](const QString &, const QString &why) {
        say(S::Failure, QStringLiteral("Trigger not sent: ") + why);
    });
    connect(&gateway, &Gateway::deviceNotResponding, this,
            [say] { say(S::Warning, QStringLiteral("Device not responding")); });
    connect(&gateway, &Gateway::postAccepted, this,
            [say](int code, const QString &phrase, bool test) {
                // Only the Test post is announced here; an accepted reading shows up through the
                // counts in the readingOutcome handler.
                if (test)
                    say(S::Info, QStringLiteral("Test post accepted: ") + QString::number(code) +
                                     (phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase));
            });
    connect(&gateway, &Gateway::readingOutcome, this,
            [this](const Reading &, const LastOutcome &outcome) {
                const bool accepted = outcome.kind == LastOutcome::Kind::Accepted;
                // A Failed outcome is passed over, as the reading may still go out again and
                // postFailed has its own text.
                if (!m_countsWanted || (!accepted && outcome.kind != LastOutcome::Kind::NotPosted))
                    return;
                // The counts come from the gateway's record, not from the signal, so they include
                // this reading only if it was counted before the signal went out.
                const QString counts = countsText(m_gateway.statistics());
                // A refusal's own reason stays in view beside the counts; so does a lost device (a
                // post that ends after the loss must not hide it) and a log file that takes no
                // lines (the counts alone would say all is well).
                QString inFront = m_deviceLostText.isEmpty() ? m_logFileText : m_deviceLostText;
                // The accepted test has to come first: cause starts out as Refused, so an accepted
                // outcome that leaves it alone would otherwise be shown as a refusal. The
                // refusal's text replaces a remembered one for this line only.
                if (!accepted && outcome.cause == DropCause::Refused)
                    inFront = postFailureText(outcome.failure);
                // With a text in front the line is a Failure even when the reading was accepted,
                // for example "Serial device lost: COM3; Total saved: 12".
                if (!inFront.isEmpty())
                    return emit status(inFront + QStringLiteral("; ") + counts, Severity::Failure,
                                       StatusKind::Counts);
                // With nothing in front, a reading that was replaced or stopped gives a Warning.
                emit status(counts, accepted ? Severity::Info : Severity::Warning,
                            StatusKind::Counts);
            });
    connect(&gateway, &Gateway::packetMismatch, this, [say](int, int) {
        say(S::Warning, QStringLiteral("Data packet does not match variables defined."));
    });
    connect(&gateway, &Gateway::packetTooLong, this,
            [say] { say(S::Warning, QStringLiteral("Data packet too long, dropped")); });
    connect(&gateway, &Gateway::endOfDataInvalid, this, [say](const QString &) {
        say(S::Failure, QStringLiteral("End of data character ") + requirement(Setting::EndOfData));
    });
    connect(&gateway, &Gateway::logFileNotWritten, this, [this, say](const QString &reason) {
        // Kept as well as shown, so that later counts carry it until a line is written again.
        m_logFileText = QStringLiteral("Log file not written: ") + reason;
        say(S::Failure, m_logFileText);
    });
    // Says nothing itself; the next counts simply appear without the log file text.
    connect(&gateway, &Gateway::logFileWrittenAgain, this, [this] { m_logFileText.clear(); });
    connect(&gateway, &Gateway::postFailed, this, [say](const PostFailure &failure) {
        // A post that goes out again is a warning; one given up is a failure.
        say(failure.retryInMs >= 0 ? S::Warning : S::Failure, postFailureText(failure));
    });
    connect(&gateway, &Gateway::deviceLost, this, [this, say](const QString &device) {
        m_deviceLostText = QStringLiteral("Serial device lost: ") + device;
        say(S::Failure, m_deviceLostText);
    });
    connect(&gateway, &Gateway::deviceStillLost, this, [this, say](const QString &device) {
        // Each try to reopen says it; a device gone for days is no news every minute.
        const QString text = QStringLiteral("Serial device still lost: ") + device;
        // exchange stores the new text and hands back the old one. After "Serial device lost:
        // COM3" the first failed try differs and is shown; the second finds the same text and
        // stays silent.
        if (text == std::exchange(m_deviceLostText, text))
            return;
        say(S::Failure, m_deviceLostText);
    });
    connect(&gateway, &Gateway::waitingForDevice, this,
            [this, say](const QString &device, const QString &reason, qint64 retryInMs) {
                const QString text =
                    QStringLiteral("Waiting for %1: %2; trying again in %3 s")
                        .arg(device, reason, QString::number((retryInMs + 999) / 1000));
                // The text holds the reason and the wait in seconds, rounded up, so a change in
                // either is shown again while an identical try is not.
                if (text == std::exchange(m_waitingText, text))
                    return;
                say(S::Warning, text);
            });
    connect(&gateway, &Gateway::started, this, [this] {
        // Emptying both lets a later wait or loss be shown even if its words are the same as
        // before. The log file text stays, since starting the cycle does not prove that the file
        // takes lines.
        m_waitingText.clear();
        m_deviceLostText.clear();
    });
    connect(&gateway, &Gateway::stopped, this, [this] {
        m_waitingText.clear();
        m_deviceLostText.clear();
    });
    connect(&gateway, &Gateway::deviceReopened, this, [this, say](const QString &device) {
        // Cleared so that counts no longer carry the loss, and a new loss is followed by its own
        // "still lost" line.
        m_deviceLostText.clear();
        say(S::Info, QStringLiteral("Serial device reopened: ") + device);
    });
    connect(&gateway, &Gateway::settingsDamaged, this,
            [say](const LoadProblem &problem, const QList<LoadProblem> &earlier) {
                say(S::Warning, loadProblemText(problem, earlier));
            });
    connect(&gateway, &Gateway::settingsSaved, this, [say](SettingsFile file, bool cleared) {
        // An ordinary save is silent; it speaks only to replace a failure that it clears.
        if (cleared)
            say(S::Info, savedText(file));
    });
    connect(&gateway, &Gateway::settingsNotSaved, this,
            [say](SettingsFile file, const SaveFailure &failure) {
                say(S::Failure, notSavedText(file, failure));
            });
    connect(&gateway, &Gateway::passwordReadLate, this, [say](bool afterNotRead) {
        // A late password is news only if the status had to say before that it was not read.
        if (afterNotRead)
            say(S::Info, passwordReadLateText());
    });
    connect(&gateway, &Gateway::passwordNotStored, this, [say](const PasswordNotStored &failure) {
        say(S::Failure, passwordNotStoredText(failure));
    });
}

} // namespace nimbrel
