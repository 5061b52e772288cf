#pragma once

#include "gateway/GatewayEvents.h"
#include "uplink/PostOutcome.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

namespace nimbrel
{

// How a packet from the device ended.
enum class PacketOutcome { Accepted, CountMismatch, TooLong, DeviceTimeout };
inline constexpr int kPacketOutcomeCount = 4;

// A failed post by what it says about the service: the words the metrics use.
enum class FailureKind { NotReached, Broken, NoReply, ClientError, ServerError, NotUnderstood, NotSent };
inline constexpr int kFailureKindCount = 7;
// NotAccepted splits at 5xx: a 5xx is the server's error, any other status the client's.
FailureKind failureKind(const PostFailure &failure);

inline constexpr int kDropCauseCount = 3; // DropCause::Refused, Replaced, Stopped

// Upper bounds in seconds of the post-duration buckets; a last one without bound follows.
inline constexpr std::array<double, 14> kPostDurationBounds{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The time from a post's send to its status line, every status line counted.
struct PostDurations {
    // counts[i]: posts that took at most kPostDurationBounds[i] and more than the bound
    // before it; counts.back(): those over the last bound.
    std::array<qint64, kPostDurationBounds.size() + 1> counts{};
    qint64 count = 0;
    double sumSeconds = 0;

    void add(double seconds);
};

// What became of the last reading that reached an end, or of its latest attempt.
struct LastOutcome {
    enum class Kind {
        None,      // nothing yet since the program started
        Accepted,  // statusCode, reasonPhrase
        NotPosted, // cause (and failure, when the service refused it)
        Failed,    // failure; failure.retryInMs >= 0 when the same post goes out again
    };
    Kind kind = Kind::None;
    int statusCode = 0;
    QString reasonPhrase;
    DropCause cause = DropCause::Refused;
    PostFailure failure;
    QDateTime at;
};

// The one record of what the gateway has done. The gateway keeps it and announces each
// change; the status texts, the Readings window, --once and the metrics all read it.
// The Test command's post is counted nowhere.
struct Statistics {
    // Since the last Start: what the status area counts.
    qint64 savedSinceStart = 0;
    qint64 notPostedSinceStart = 0;

    // Since the program started; never reset, so that they can serve as counters.
    qint64 postsAccepted = 0;
    std::array<qint64, kDropCauseCount> notPosted{}; // by DropCause
    std::array<qint64, kFailureKindCount> failures{}; // by FailureKind
    qint64 retries = 0;                               // posts sent again
    std::array<qint64, kPacketOutcomeCount> packets{}; // by PacketOutcome
    qint64 deviceReopens = 0;
    qint64 valuesNotNumbers = 0; // values of accepted packets that do not read as numbers
    PostDurations postDurations;

    bool running = false;
    bool deviceOpen = false;
    int postsPending = 0; // in flight, waiting for its turn or for a retry
    qint64 intervalSeconds = 0;

    std::optional<Reading> lastReading; // the last accepted packet, with its time
    QDateTime lastAcceptedPostAt;       // null until the first
    QDateTime lastFailureAt;            // null until the first
    LastOutcome lastOutcome;

    // Packet requests that could not be sent to the device, since the program started.
    qint64 triggersNotSent = 0;
};

} // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::Statistics)
Q_DECLARE_METATYPE(nimbrel::LastOutcome)
