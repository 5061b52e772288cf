// nimbrel-simlogger: a simulated data logger on a pseudo-terminal.
//
// It serves the slave side of a pty, answers the trigger byte with a packet of values and an
// end-of-data byte, and reports every event as one flushed line on stdout so that a test or a
// demo script can follow it. Only the standard library and POSIX are used.

#include <pty.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Mode { Answer, Silent, Late, SameWrite, Stream, Garbage, Flood };

struct Options {
    std::string values = "27.8,45.0";
    std::string delimiter = ",";
    int endByte = 13;
    int trigger = 33;
    bool vary = false;
    // stream: from the first trigger byte on, that is once a reader has the port open.
    bool streamFromTrigger = false;
    Mode mode = Mode::Answer;
    int delayMs = 1000;
    // The end byte goes out this long after the values so that it lands in a read of its own.
    int gapMs = 20;
    long long bytes = 4096;
    long long exitAfter = 0;
    std::string link;
};

void usage(FILE *to)
{
    std::fputs(
        "usage: nimbrel-simlogger [options]\n"
        "  --values TEXT      packet text (default \"27.8,45.0\")\n"
        "  --delimiter TEXT   delimiter between values, used by --vary (default \",\")\n"
        "  --end CODE         end-of-data byte (default 13)\n"
        "  --trigger CODE     trigger byte (default 33)\n"
        "  --vary             vary the numbers slightly in every answer\n"
        "  --mode MODE        answer|silent|late|samewrite|stream|garbage|flood (default answer)\n"
        "  --delay-ms N       late: delay before answering; stream: period (default 1000)\n"
        "  --gap-ms N         pause between the values and the end byte (default 20)\n"
        "  --bytes N          garbage/flood: bytes sent per trigger (default 4096)\n"
        "  --stream-from-trigger  stream: begin at the first trigger byte received\n"
        "  --exit-after N     exit after N answers, closing the device\n"
        "  --link PATH        keep a symlink PATH -> device while running\n"
        "  --raw-pty          accepted for compatibility; the pty is always raw\n"
        "Prints \"DEVICE <path>\", then \"TRIGGER <code>\" per received byte and\n"
        "\"SENT <text>\" per answer.\n",
        to);
}

std::optional<long long> toNumber(const std::string &text, long long lo, long long hi)
{
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<Mode> toMode(const std::string &text)
{
    static const std::pair<const char *, Mode> names[] = {
        {"answer", Mode::Answer},       {"silent", Mode::Silent}, {"late", Mode::Late},
        {"samewrite", Mode::SameWrite}, {"stream", Mode::Stream}, {"garbage", Mode::Garbage},
        {"flood", Mode::Flood}};
    for (const auto &[name, mode] : names)
        if (text == name)
            return mode;
    return std::nullopt;
}

// Returns false (after saying why on stderr) when the command line cannot be used.
bool parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < argc)
                return std::string(argv[++i]);
            return std::nullopt;
        };
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "nimbrel-simlogger: %s: %s\n", arg.c_str(), why);
            return false;
        };
        auto number = [&](long long lo, long long hi) -> std::optional<long long> {
            const auto v = value();
            return v ? toNumber(*v, lo, hi) : std::nullopt;
        };

        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--vary") {
            o.vary = true;
        } else if (arg == "--stream-from-trigger") {
            o.streamFromTrigger = true;
        } else if (arg == "--raw-pty") {
            // Always raw; kept so older command lines still work.
        } else if (arg == "--values" || arg == "--delimiter" || arg == "--link") {
            const auto v = value();
            if (!v)
                return bad("needs a value");
            (arg == "--values" ? o.values : arg == "--delimiter" ? o.delimiter : o.link) = *v;
        } else if (arg == "--end" || arg == "--trigger") {
            const auto v = number(0, 255);
            if (!v)
                return bad("needs a byte value from 0 to 255");
            (arg == "--end" ? o.endByte : o.trigger) = static_cast<int>(*v);
        } else if (arg == "--mode") {
            const auto v = value();
            const auto m = v ? toMode(*v) : std::nullopt;
            if (!m)
                return bad("needs one of answer|silent|late|samewrite|stream|garbage|flood");
            o.mode = *m;
        } else if (arg == "--delay-ms" || arg == "--gap-ms") {
            const auto v = number(0, INT_MAX);
            if (!v)
                return bad("needs a whole number of milliseconds");
            (arg == "--delay-ms" ? o.delayMs : o.gapMs) = static_cast<int>(*v);
        } else if (arg == "--bytes" || arg == "--exit-after") {
            const auto v = number(0, LLONG_MAX);
            if (!v)
                return bad("needs a whole number");
            (arg == "--bytes" ? o.bytes : o.exitAfter) = *v;
        } else {
            usage(stderr);
            return bad("unknown option");
        }
    }
    return true;
}

void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Bytes outside printable ASCII, and the backslash, become \xHH so a line stays one line.
std::string escaped(const std::string &bytes)
{
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &text, const std::string &delimiter)
{
    if (delimiter.empty())
        return {text};
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(delimiter, from)) != std::string::npos;
         from = at + delimiter.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// Moves each number by up to three units of its last digit, keeping its number of decimals, so
// the readings change from answer to answer but stay near the given values.
std::string varied(const Options &o, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> step(-3, 3);
    std::string out;
    const auto parts = split(o.values, o.delimiter);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string &p = parts[i];
        char *end = nullptr;
        const double v = std::strtod(p.c_str(), &end);
        std::string piece = p;
        if (!p.empty() && *end == '\0') {
            const auto dot = p.find('.');
            const int decimals = dot == std::string::npos ? 0 : int(p.size() - dot - 1);
            double unit = 1;
            for (int d = 0; d < decimals; ++d)
                unit /= 10;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*f", decimals, v + step(rng) * unit);
            piece = buf;
        }
        if (i)
            out += o.delimiter;
        out += piece;
    }
    return out;
}

// One piece of output. A piece waits until `at` and until `gap` has passed since the piece
// before it was written completely; `report` is printed once its last byte is out.
struct Chunk {
    std::string bytes;
    Clock::time_point at;
    milliseconds gap{0};
    std::string report;
    bool isAnswer = false;
};

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

class Logger
{
public:
    explicit Logger(Options o) : m_o(std::move(o)), m_rng(std::random_device{}()) {}

    int run();

private:
    bool openDevice();
    void placeLink();
    void removeLink();
    void onByte(unsigned char c);
    void queuePacket(Clock::time_point at);
    void queueBulk();
    bool writePending();
    int pollTimeout() const;
    void waitUntilRead();

    Options m_o;
    std::mt19937 m_rng;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    bool m_linkPlaced = false;
    std::deque<Chunk> m_out;
    std::size_t m_written = 0; // bytes of m_out.front() already written
    bool m_blocked = false;    // the pty buffer is full: wait for room, not for a time
    Clock::time_point m_lastDone = Clock::now();
    Clock::time_point m_nextStream = Clock::now();
    bool m_streaming = false;
    long long m_answers = 0;
};

bool Logger::openDevice()
{
    char name[PATH_MAX] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "nimbrel-simlogger: openpty: %s\n", std::strerror(errno));
        return false;
    }
    m_slavePath = name;
    // Raw, so a CR or any other control byte reaches the reader unchanged and nothing is
    // echoed back. The slave stays open here: the device then lives on while the gateway
    // closes and reopens it, and the settings stay in force.
    termios t{};
    if (::tcgetattr(m_slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(m_slave, TCSANOW, &t);
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    return true;
}

// Replaces the link in one step, so a logger started after another takes the path over.
void Logger::placeLink()
{
    if (m_o.link.empty())
        return;
    const std::string tmp = m_o.link + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(m_slavePath.c_str(), tmp.c_str()) != 0 ||
        ::rename(tmp.c_str(), m_o.link.c_str()) != 0) {
        std::fprintf(stderr, "nimbrel-simlogger: link %s: %s\n", m_o.link.c_str(),
                     std::strerror(errno));
        ::unlink(tmp.c_str());
        return;
    }
    m_linkPlaced = true;
}

// Only our own link goes: a logger that took the path over keeps it.
void Logger::removeLink()
{
    if (!m_linkPlaced)
        return;
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(m_o.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, std::size_t(n)) == m_slavePath)
        ::unlink(m_o.link.c_str());
    m_linkPlaced = false;
}

void Logger::queuePacket(Clock::time_point at)
{
    const std::string text = m_o.vary ? varied(m_o, m_rng) : m_o.values;
    const std::string end(1, static_cast<char>(m_o.endByte));
    const std::string report = "SENT " + escaped(text + end);
    if (m_o.mode == Mode::SameWrite) {
        m_out.push_back({text + end, at, {}, report, true});
    } else {
        m_out.push_back({text, at, {}, {}, false});
        m_out.push_back({end, at, milliseconds(m_o.gapMs), report, true});
    }
}

void Logger::queueBulk()
{
    std::string bytes;
    bytes.reserve(std::size_t(m_o.bytes));
    if (m_o.mode == Mode::Garbage) {
        std::uniform_int_distribution<int> any(0, 254);
        while (bytes.size() < std::size_t(m_o.bytes)) {
            int c = any(m_rng);
            if (c >= m_o.endByte)
                ++c; // 255 values without the end byte
            bytes += static_cast<char>(c);
        }
    } else {
        std::string unit = m_o.values + m_o.delimiter;
        std::erase(unit, static_cast<char>(m_o.endByte));
        if (unit.empty())
            unit.assign(1, m_o.endByte == '0' ? '1' : '0');
        while (bytes.size() < std::size_t(m_o.bytes))
            bytes += unit;
        bytes.resize(std::size_t(m_o.bytes));
    }
    m_out.push_back(
        {std::move(bytes), Clock::now(), {}, "SENT " + std::to_string(m_o.bytes) + " bytes", true});
}

void Logger::onByte(unsigned char c)
{
    printLine("TRIGGER " + std::to_string(c));
    if (c != m_o.trigger)
        return;
    if (m_o.mode == Mode::Stream && !m_streaming) {
        m_streaming = true;
        m_nextStream = Clock::now() + milliseconds(m_o.delayMs);
    }
    switch (m_o.mode) {
    case Mode::Answer:
    case Mode::SameWrite:
        queuePacket(Clock::now());
        break;
    case Mode::Late:
        queuePacket(Clock::now() + milliseconds(m_o.delayMs));
        break;
    case Mode::Garbage:
    case Mode::Flood:
        queueBulk();
        break;
    case Mode::Silent:
    case Mode::Stream:
        break;
    }
}

// Writes what is due. Returns false when the device cannot be written any more.
bool Logger::writePending()
{
    while (!m_out.empty()) {
        Chunk &c = m_out.front();
        const auto now = Clock::now();
        if (now < c.at || now < m_lastDone + c.gap)
            return true;
        const ssize_t n = ::write(m_master, c.bytes.data() + m_written, c.bytes.size() - m_written);
        if (n < 0) {
            if (errno == EAGAIN)
                m_blocked = true;
            if (errno == EAGAIN || errno == EINTR)
                return true;
            std::fprintf(stderr, "nimbrel-simlogger: write: %s\n", std::strerror(errno));
            return false;
        }
        m_written += std::size_t(n);
        if (m_written < c.bytes.size()) {
            m_blocked = true;
            return true;
        }
        m_lastDone = Clock::now();
        if (!c.report.empty())
            printLine(c.report);
        const bool answer = c.isAnswer;
        m_out.pop_front();
        m_written = 0;
        if (answer && ++m_answers == m_o.exitAfter)
            return false;
    }
    return true;
}

int Logger::pollTimeout() const
{
    auto due = Clock::time_point::max();
    if (!m_out.empty() && !m_blocked)
        due = std::max(m_out.front().at, m_lastDone + m_out.front().gap);
    if (m_o.mode == Mode::Stream && m_streaming)
        due = std::min(due, m_nextStream);
    if (due == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<milliseconds>(due - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60000));
}

// Closing the master discards what the reader has not taken yet, so the last answer would lose
// its end byte. Give the reader a moment to take it first; bytes written reach the slave's
// queue a little later, so an empty queue counts only after a short settling time.
void Logger::waitUntilRead()
{
    const auto start = Clock::now();
    for (int waiting = 0;;) {
        const auto now = Clock::now();
        if (now - start > milliseconds(2000) || ::ioctl(m_slave, FIONREAD, &waiting) != 0)
            return;
        if (waiting == 0 && now - start > milliseconds(50))
            return;
        pollfd stop{signalPipe[0], POLLIN, 0};
        if (::poll(&stop, 1, 10) > 0)
            return;
    }
}

int Logger::run()
{
    if (::pipe(signalPipe) != 0 || !openDevice())
        return 1;
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    placeLink();
    printLine("DEVICE " + m_slavePath);
    m_nextStream = Clock::now() + milliseconds(m_o.delayMs);
    m_streaming = !m_o.streamFromTrigger;

    for (bool running = true; running;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {m_master, POLLIN, 0}};
        if (m_blocked)
            fds[1].events |= POLLOUT;
        const int timeout = pollTimeout();
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[1].revents & POLLIN))
            break;
        if (fds[1].revents & POLLOUT)
            m_blocked = false;
        if (fds[1].revents & POLLIN) {
            unsigned char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "nimbrel-simlogger: read: %s\n", std::strerror(errno));
                break;
            }
            for (ssize_t i = 0; i < n; ++i)
                onByte(buf[i]);
        }
        if (m_o.mode == Mode::Stream && m_streaming && Clock::now() >= m_nextStream) {
            queuePacket(Clock::now());
            m_nextStream += milliseconds(std::max(m_o.delayMs, 1));
            if (m_nextStream < Clock::now())
                m_nextStream = Clock::now() + milliseconds(std::max(m_o.delayMs, 1));
        }
        running = writePending();
    }

    if (m_o.exitAfter > 0 && m_answers == m_o.exitAfter)
        waitUntilRead();
    removeLink();
    ::close(m_master);
    ::close(m_slave);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parseOptions(argc, argv, o))
        return 2;
    return Logger(std::move(o)).run();
}
