/*
 * Turns one set of statistics and process figures into a page in Prometheus' text format. Each
 * metric family is written as a header followed by its samples, appended in order to a single text
 * that is returned at the end. Values pass through the number() overloads and free text through
 * labelValue(), so that both read back as they were. A figure that is not known keeps its header
 * but gets no sample, since a 0 would pass for a real measurement.
 */
#include "service/MetricsExposition.h"

#include "gateway/Conversions.h"

#include <QSet>

#include <charconv>
#include <cmath>

namespace nimbrel
{

namespace
{

// The shortest text that reads back as the same double, as Prometheus parses it.
QByteArray number(double value)
{
    // NaN and the infinities are spelled out, because to_chars() would write nan and inf in its
    // own way.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // The longest shortest form of a double takes 24 characters, as in -2.2250738585072014e-308,
    // so 32 are enough.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars() writes no terminating zero; the length comes from where it stopped.
    return QByteArray(buffer, int(result.ptr - buffer));
}

// Whole numbers keep all their digits here, where a double is exact only up to 2^53. An argument
// of another integer type would fit both overloads equally well and not compile, so such values
// are cast to qint64 first.
QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

// Escapes the three characters that would end or break a quoted label: a"b becomes a\"b. Going
// byte by byte is sound in UTF-8, where no byte of a multi-byte character equals an ASCII one.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Keeps the milliseconds as a fraction: 1500 ms gives 1.5. Callers check that the time is valid
// first.
double unixSeconds(const QDateTime &at)
{
    return double(at.toMSecsSinceEpoch()) / 1000.0;
}

// Collects the page. The format wants a family's samples together below its header, so call
// family() once per name, then sample() for each of its series before the next family().
class Exposition
{
public:
    // help goes in unescaped, so it must hold no line break or backslash.
    void family(const char *name, const char *type, const char *help)
    {
        m_text +=
            QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // series is the name with any labels already in braces and escaped; value is already
    // formatted.
    void sample(const QByteArray &series, const QByteArray &value)
    {
        m_text += series + ' ' + value + '\n';
    }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_text;
};

} // namespace

QByteArray metricsExposition(const Statistics &s, const ProcessFigures &process,
                             const QString &version)
{
    Exposition out;

    out.family("nimbrelgate_posts_accepted_total", "counter",
               "Posts the service accepted with a 2xx status line.");
    out.sample("nimbrelgate_posts_accepted_total", number(s.postsAccepted));

    out.family("nimbrelgate_readings_not_posted_total", "counter",
               "Readings given up without reaching the service, by cause.");
    // The text at index i labels notPosted[i], so the order must follow the counters'. If the
    // count grows without a new text here, the last entry is a null pointer and its label comes
    // out empty.
    static const char *const causes[kDropCauseCount] = {"not_retried", "replaced", "stopped"};
    for (int i = 0; i < kDropCauseCount; ++i)
        out.sample(QByteArray("nimbrelgate_readings_not_posted_total{cause=\"") + causes[i] + "\"}",
                   number(s.notPosted[std::size_t(i)]));

    out.family("nimbrelgate_post_failures_total", "counter",
               "Posts that failed, by what the failure says about the service.");
    // Paired by index with failures in the same way. Kinds still at zero are written too, so that
    // a series does not first appear with its first failure.
    static const char *const kinds[kFailureKindCount] = {
        "not_reached",  "broken",         "no_reply", "client_error",
        "server_error", "not_understood", "not_sent"};
    for (int i = 0; i < kFailureKindCount; ++i)
        out.sample(QByteArray("nimbrelgate_post_failures_total{kind=\"") + kinds[i] + "\"}",
                   number(s.failures[std::size_t(i)]));

    out.family("nimbrelgate_post_retries_total", "counter", "Posts sent again after a failure.");
    out.sample("nimbrelgate_post_retries_total", number(s.retries));

    out.family("nimbrelgate_packets_total", "counter", "Packets from the device, by outcome.");
    // Paired by index with packets, like the two tables above.
    static const char *const outcomes[kPacketOutcomeCount] = {"accepted", "count_mismatch",
                                                              "too_long", "device_timeout"};
    for (int i = 0; i < kPacketOutcomeCount; ++i)
        out.sample(QByteArray("nimbrelgate_packets_total{outcome=\"") + outcomes[i] + "\"}",
                   number(s.packets[std::size_t(i)]));

    out.family("nimbrelgate_device_reopens_total", "counter",
               "Times the device was opened again after it was lost.");
    out.sample("nimbrelgate_device_reopens_total", number(s.deviceReopens));

    out.family("nimbrelgate_values_not_numbers_total", "counter",
               "Values of accepted packets that do not read as numbers.");
    out.sample("nimbrelgate_values_not_numbers_total", number(s.valuesNotNumbers));

    out.family("nimbrelgate_running", "gauge", "1 while the gateway runs its cycle.");
    out.sample("nimbrelgate_running", s.running ? "1" : "0");

    out.family("nimbrelgate_device_open", "gauge", "1 while the device is open.");
    out.sample("nimbrelgate_device_open", s.deviceOpen ? "1" : "0");

    out.family("nimbrelgate_posts_pending", "gauge",
               "Posts in flight, waiting for their turn or for a retry.");
    out.sample("nimbrelgate_posts_pending", number(qint64(s.postsPending)));

    out.family("nimbrelgate_interval_seconds", "gauge",
               "The time between readings; 0: one reading at start only.");
    out.sample("nimbrelgate_interval_seconds", number(s.intervalSeconds));

    out.family("nimbrelgate_last_reading_timestamp_seconds", "gauge",
               "When the last accepted packet arrived, in Unix seconds.");
    // Before the first reading there is no sample; a 0 would read as a reading from 1970.
    if (s.lastReading && s.lastReading->receivedAt.isValid())
        out.sample("nimbrelgate_last_reading_timestamp_seconds",
                   number(unixSeconds(s.lastReading->receivedAt)));

    out.family("nimbrelgate_last_accepted_post_timestamp_seconds", "gauge",
               "When the service last accepted a post, in Unix seconds.");
    if (s.lastAcceptedPostAt.isValid())
        out.sample("nimbrelgate_last_accepted_post_timestamp_seconds",
                   number(unixSeconds(s.lastAcceptedPostAt)));

    out.family("nimbrelgate_last_failure_timestamp_seconds", "gauge",
               "When a post last failed, in Unix seconds.");
    if (s.lastFailureAt.isValid())
        out.sample("nimbrelgate_last_failure_timestamp_seconds",
                   number(unixSeconds(s.lastFailureAt)));

    out.family("nimbrelgate_reading", "gauge",
               "The value of each variable in the last accepted packet that reads as a number.");
    if (s.lastReading) {
        // A name given to two slots would make two series of one; the first slot's stands.
        QSet<QString> seen;
        const Reading &reading = *s.lastReading;
        // Stops at the shorter list, so a name without a value, or a value without a name, is
        // passed over.
        for (qsizetype i = 0; i < reading.names.size() && i < reading.values.size(); ++i) {
            const QString &name = reading.names.at(i);
            if (name.isEmpty() || seen.contains(name))
                continue;
            // The name counts as seen before its value is judged. If the first of two slots called
            // temp holds no number and the second holds 21, temp gets no sample at all, rather
            // than switching between slots from scrape to scrape.
            seen.insert(name);
            if (const double value = valueAsNumber(reading.values.at(i)); !std::isnan(value))
                out.sample("nimbrelgate_reading{variable=\"" + labelValue(name) + "\"}",
                           number(value));
        }
    }

    out.family("nimbrelgate_post_duration_seconds", "histogram",
               "The time from a post's send to its status line, every status line counted.");
    // counts holds each bucket on its own, while the format wants every bucket to include the
    // smaller ones: counts of 3, 2 and 0 are written as 3, 5 and 5.
    qint64 cumulative = 0;
    for (std::size_t i = 0; i < kPostDurationBounds.size(); ++i) {
        cumulative += s.postDurations.counts[i];
        out.sample("nimbrelgate_post_duration_seconds_bucket{le=\"" +
                       number(kPostDurationBounds[i]) + "\"}",
                   number(cumulative));
    }
    // Taken from the total rather than the running sum, so it also covers durations above the last
    // bound and equals the _count sample below, as the format requires.
    out.sample("nimbrelgate_post_duration_seconds_bucket{le=\"+Inf\"}",
               number(s.postDurations.count));
    out.sample("nimbrelgate_post_duration_seconds_sum", number(s.postDurations.sumSeconds));
    out.sample("nimbrelgate_post_duration_seconds_count", number(s.postDurations.count));

    out.family("nimbrelgate_build_info", "gauge", "The program's version; always 1.");
    // The version is text and a sample's value must be a number, so it travels as a label on a
    // constant 1.
    out.sample("nimbrelgate_build_info{version=\"" + labelValue(version) + "\"}", "1");

    out.family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    // Each process figure is optional and stands alone: one that could not be had leaves out its
    // own sample, not the others'.
    if (process.cpuSeconds)
        out.sample("process_cpu_seconds_total", number(*process.cpuSeconds));
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    if (process.residentBytes)
        out.sample("process_resident_memory_bytes", number(*process.residentBytes));
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    if (process.openDescriptors)
        out.sample("process_open_fds", number(qint64(*process.openDescriptors)));
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    if (process.startTimeSeconds)
        out.sample("process_start_time_seconds", number(*process.startTimeSeconds));
    return out.text();
}

} // namespace nimbrel
