/*
 * Sorts failed posts into kinds and post times into duration buckets for the statistics.
 */
#include "gateway/Statistics.h"

#include <algorithm>

namespace nimbrel
{

FailureKind failureKind(const PostFailure &failure)
{
    switch (failure.kind) {
    case PostFailure::Kind::NotReached:
        return FailureKind::NotReached;
    case PostFailure::Kind::ConnectionBroken:
        return FailureKind::Broken;
    case PostFailure::Kind::NoReply:
        return FailureKind::NoReply;
    case PostFailure::Kind::NotAccepted:
        // 503 gives ServerError; 404, and also 302, gives ClientError.
        return failure.statusCode >= 500 && failure.statusCode <= 599 ? FailureKind::ServerError
                                                                      : FailureKind::ClientError;
    case PostFailure::Kind::NotUnderstood:
        return FailureKind::NotUnderstood;
    case PostFailure::Kind::NotSent:
        return FailureKind::NotSent;
    }
    return FailureKind::NotSent;
}

void PostDurations::add(double seconds)
{
    // Finds the first bound not below seconds, so 0.25 lands in counts[7] with its own bound, and
    // 31 gives end(), index 14, the bucket without a bound.
    const auto bound =
        std::lower_bound(kPostDurationBounds.begin(), kPostDurationBounds.end(), seconds);
    ++counts[size_t(bound - kPostDurationBounds.begin())];
    ++count;
    sumSeconds += seconds;
}

} // namespace nimbrel
