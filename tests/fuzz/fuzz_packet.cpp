// The packet road on arbitrary bytes: a gateway unit on fake parts, fed serial bytes of any
// content with any delimiter, end-of-data text and slot set-up, mixed with the cycle's other
// events, with a server that takes the connection, answers (any bytes, or a status line),
// closes or breaks it, with the retry and reply timers and with Backend Locations that can
// and cannot be posted to, down to the requests that go on the wire and the log file's
// lines. Two units take the same stream: one a byte per read, checked against small models
// of the assembler and of the delivery, the other in reads of the sizes the input gives.
// Besides agreeing with the models:
//  - dataBuffer never grows past its bound;
//  - every request's Content-Length is its body's length, and the body is the encoded form
//    fields of the packet;
//  - the logged copy is the request with every feedpassword value masked, and no text
//    shown or logged holds the feed password;
//  - how the stream is cut into reads changes nothing: the requests, the diagnostic lines,
//    the status texts, the readings given up and the log file's lines are the same.
//
// The delivery model: one post in flight at a time; at most one reading and one Test post
// wait for their turn, and a newer reading takes the place of one that waits, for its turn
// or for its retry; a post the service may not have taken goes out again, the same bytes,
// 5 s later, then 10 s, 20 s … up to 5 min; what is given up is counted and logged; the
// next post goes out when the exchange ends (the connection closes, breaks or is given up),
// not at the status line; Stop, and a Start refused, give up the readings that wait and let
// the post in flight, and a Test post that waits, go on.
//
// Input: a flags byte (slots enabled, log file, log file refused, interval), two bytes
// choosing the slot names, the delimiter (a length byte and its bytes), the end-of-data
// form and code, the read sizes (a count byte and one byte per size, see readSize), then one
// operation per header byte (see runOperation and runEvent).
#include "BuildConfig.h"
#include "gateway/Conversions.h"
#include "gateway/DeviceCycle.h"
#include "gateway/Framer.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayEvents.h"
#include "gateway/PacketLog.h"
#include "platform/FileSystem.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/FakeTcpClient.h"
#include "tests/support/GatewayInternals.h"
#include "tests/support/GatewayRecorder.h"
#include "uplink/FormPost.h"
#include "uplink/ReplyStatus.h"
#include "uplink/Uplink.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace nimbrel;

namespace
{

// U+2713 cannot come from the serial line (one Latin-1 character per byte), so any text
// that holds it holds the password.
const QString kPassword = QStringLiteral("Zq\u2713pw&9 x");
const QString kMember = QStringLiteral("lab user");
const QString kFeedPath = QStringLiteral("site/t1");
const QString kBackend = QStringLiteral("http://127.0.0.1:8080/backend");
const QString kLogFile = QStringLiteral("packets.csv");
const QString kDiskFull = QStringLiteral("No space left on device");
const QString kReset = QStringLiteral("connection reset");

// The per-byte unit pays a signal per byte. Twice the bound is room for a packet that
// outgrows it and for more after it, and keeps a run short.
constexpr qsizetype kStreamLimit = 2 * Framer::kDataBufferLimit;

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_packet: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// Takes bytes off the front of the input.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    QByteArray bytes(size_t n)
    {
        n = std::min(n, m_size - std::min(m_pos, m_size));
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const QDateTime &fixedTime()
{
    static const QDateTime time(QDate(2026, 12, 22), QTime(10, 15), Qt::OffsetFromUTC, 3600);
    return time;
}

// The log file without a disk; a disk that refuses every line when told to.
class MemoryFileStore : public FileStore
{
public:
    QString failAppend;
    QHash<QString, QByteArray> files;
    QList<QByteArray> appended; // the lines written since the caller last cleared it

    bool exists(const QString &path) const override { return files.contains(path); }
    bool read(const QString &path, QByteArray *data, QString *reason) override
    {
        if (!files.contains(path))
            return refuse(QStringLiteral("No such file"), reason);
        *data = files.value(path);
        return true;
    }
    bool writeAtomic(const QString &path, const QByteArray &data, QString *) override
    {
        files[path] = data;
        return true;
    }
    bool append(const QString &path, const QByteArray &data, QString *reason) override
    {
        if (!failAppend.isEmpty())
            return refuse(failAppend, reason);
        files[path] += data;
        appended.append(data);
        return true;
    }

private:
    static bool refuse(const QString &why, QString *reason)
    {
        if (reason)
            *reason = why;
        return false;
    }
};

// Notes the request of every post as the post asks for its connection, so that a post
// replaced before it was sent is still seen. It also knows the connection's state, so that
// the server only does what a real one could: take a connection being made, answer on one
// that is up, and say nothing once it is closed.
class RecordingSocket : public test::FakeTcpClient
{
public:
    enum class Link { Closed, Connecting, Up };

    std::function<void()> connecting;
    Link link = Link::Closed;

    void connectTo(const QString &host, qint32 port, bool secure) override
    {
        FakeTcpClient::connectTo(host, port, secure);
        link = Link::Connecting;
        if (connecting)
            connecting();
    }
    void close() override
    {
        FakeTcpClient::close();
        link = Link::Closed;
    }

    // The state changes before the signal: the gateway may open the next connection in it.
    void accept()
    {
        link = Link::Up;
        serverAccepts();
    }
    void closeFromServer()
    {
        link = Link::Closed;
        serverCloses();
    }
    void breakOff(const QString &reason)
    {
        link = Link::Closed;
        connectionFails(reason);
    }
};

struct Dropped {
    Reading reading;
    DropCause cause;
};

// A gateway unit built as every front end builds it, here on fake parts.
struct Unit {
    Unit(SettingsAccess &settings, bool diskFull)
    {
        auto store = std::make_unique<MemoryFileStore>();
        if (diskFull)
            store->failAppend = kDiskFull;
        files = store.get();
        fake.parts.files = std::move(store);
        fake.parts.clock = [] { return fixedTime(); };
        fake.parts.makeSocket = [this] {
            auto client = std::make_unique<RecordingSocket>();
            socket = client.get();
            return client;
        };
        gateway = std::make_unique<Gateway>(std::move(fake.parts), settings, QString(),
                                            QLatin1String(kServiceHost));
        socket->connecting = [this] {
            requests.append(GatewayInternals::uplink(*gateway).lastRequest());
        };
        recorder.attach(*gateway);
        QObject::connect(gateway.get(), &Gateway::readingDropped, gateway.get(),
                         [this](const Reading &reading, DropCause cause) {
                             drops.append({reading, cause});
                         });
    }

    test::FakeParts fake;
    MemoryFileStore *files = nullptr;
    RecordingSocket *socket = nullptr;
    std::unique_ptr<Gateway> gateway;
    test::GatewayRecorder recorder{nullptr, false};
    QList<QByteArray> requests;
    QList<Dropped> drops;

    test::FakeSerialPort &port() { return *fake.port; }
    GatewayInternals::View state() { return GatewayInternals::state(*gateway); }
    Uplink &uplink() { return GatewayInternals::uplink(*gateway); }
};

const std::optional<QString> kNames[8] = {
    QStringLiteral("temp"),
    QStringLiteral("rh"),
    QString(),
    std::nullopt,
    QStringLiteral("a b&c=d"),
    QStringLiteral("feedpassword"),
    QStringLiteral("\u00fc%"),
    QStringLiteral("user"),
};

// Backend Location texts and where their posts go; notSent is the status text of one that
// cannot be posted to.
struct Backend {
    QString location;
    QString host;
    qint32 port;
    bool secure;
    QByteArray path;
    QString notSent;
};

const Backend kBackends[6] = {
    {kBackend, QStringLiteral("127.0.0.1"), 8080, false, "/backend", QString()},
    {QStringLiteral("HTTPS://127.0.0.1/tls/in#top"), QStringLiteral("127.0.0.1"), 443, true,
     "/tls/in", QString()},
    {QStringLiteral("http://127.0.0.1:70000/backend"), QStringLiteral("127.0.0.1"), 70000, false,
     "/backend", QStringLiteral("Not sent: backend port 70000 is out of range")},
    {QStringLiteral("http://127.0.0.1:8o80/backend"), QStringLiteral("127.0.0.1"), 80, false,
     "/backend", QStringLiteral("Not sent: Backend Location port is not a number")},
    {QStringLiteral("  "), QString(), 80, false, "/",
     QStringLiteral("Not sent: Backend Location names no host")},
    {QStringLiteral("127.0.0.1:0"), QStringLiteral("127.0.0.1"), 0, false, "/",
     QStringLiteral("Not sent: backend port 0 is out of range")},
};

// A server's first lines, one of each kind: taken, may not have been taken, refused, and
// not understood; three echo the password, as the form sent it, as UTF-8, and as a field.
const char *const kStatusLines[16] = {
    "HTTP/1.0 200 OK",
    "HTTP/1.1 201 Created feedpassword=Zq",
    "HTTP/1.0 204 for Zq\xE2\x9C\x93pw&9 x",
    "HTTP/1.0 299",
    "HTTP/1.0 500 Internal Server Error",
    "HTTP/1.0 503 Service Unavailable",
    "HTTP/1.1 599 x",
    "HTTP/1.0 408 Request Timeout",
    "HTTP/1.0 429 Too Many Requests",
    "HTTP/1.0 400 Bad Request",
    "HTTP/1.0 401 Unauthorized: Zq%E2%9C%93pw%269+x",
    "HTTP/1.0 404 Not Found",
    "HTTP/1.0 302 Found",
    "HTTP/1.0 100 Continue",
    "HTTP/1.0 20 OK",
    "<html>",
};

// End-of-data texts: codes written as an operator might, and texts that are not codes.
QString endOfDataText(uint8_t form, uint8_t code)
{
    const QString n = QString::number(code);
    switch (form % 12) {
    case 0:
    case 1:
        return n;
    case 2:
        return QLatin1Char(' ') + n;
    case 3:
        return n + QStringLiteral(" \t");
    case 4:
        return QStringLiteral("00") + n;
    case 5:
        return QString::number(code + 256);
    case 6:
        return QStringLiteral("-") + n;
    case 7:
        return QStringLiteral(" ");
    case 8:
        return QString();
    case 9:
        return n + QStringLiteral(".0");
    case 10:
        return QString(QChar(code)); // the character restored from an old file
    default:
        return QStringLiteral("+") + n;
    }
}

// Short reads byte by byte, long ones by the KiB up to the bound, so one read can hold
// many packet ends or cross the bound.
qsizetype readSize(uint8_t code)
{
    return code < 192 ? code + 1 : qsizetype(code - 191) * 1024;
}

// The model's own references for what it compares, written the plain way, so that a fault
// in the program's routines cannot hide in the model too.

// "HTTP/" digits ["." digits], blanks, three digits, then a blank or the end; the reason is
// the rest without blanks at its ends.
std::optional<int> referenceStatusCode(const QByteArray &line, QByteArray *reason)
{
    static const QRegularExpression shape(
        QStringLiteral("^HTTP/[0-9]+(\\.[0-9]+)? +([0-9]{3})(?= |\\z)"));
    const QRegularExpressionMatch match = shape.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return std::nullopt;
    *reason = line.mid(match.capturedEnd(0)).trimmed();
    return match.captured(2).toInt();
}

// UTF-8 bytes; letters, digits and * - . _ as they are, a blank as "+", the rest as %XX.
QByteArray referenceFormEncode(const QString &text)
{
    QByteArray out;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            out += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
    }
    return out;
}

// Nothing gives no values, no delimiter one value; otherwise the text between delimiters.
std::vector<QString> referenceSplit(const QString &packet, const QString &delimiter)
{
    if (packet.isEmpty())
        return {};
    if (delimiter.isEmpty())
        return {packet};
    const QStringList parts = packet.split(delimiter, Qt::KeepEmptyParts);
    return std::vector<QString>(parts.begin(), parts.end());
}

// The time, then each value in the code page, quoted where it holds a comma, a quote or a
// line end, and CR LF.
QByteArray referenceLogLine(const QDateTime &time, const std::vector<QString> &values)
{
    QByteArray line = time.toString(Qt::ISODate).toLatin1();
    for (const QString &value : values) {
        const QByteArray bytes = value.toLatin1();
        const bool quoted = bytes.contains(',') || bytes.contains('"') || bytes.contains('\r') ||
                            bytes.contains('\n');
        line += ',';
        line += quoted ? '"' + QByteArray(bytes).replace("\"", "\"\"") + '"' : bytes;
    }
    return line + "\r\n";
}

// The request as the wire must carry it for these form fields.
QByteArray expectedRequest(const QByteArray &path, const QList<std::pair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += referenceFormEncode(name) + '=' + referenceFormEncode(value);
    }
    return "POST " + path +
           " HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "Accept-Language: en\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n"
           "Host: " +
           QByteArray(kServiceHost) + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nPragma: No-Cache\r\nConnection: Keep -Alive\r\n\r\n" + body;
}

// The request with the value of every feedpassword pair masked. Names and values are
// encoded, so "&" and "=" in the body only ever separate.
QString maskedCopy(const QByteArray &request)
{
    const qsizetype headEnd = request.indexOf("\r\n\r\n") + 4;
    QList<QByteArray> pairs = request.mid(headEnd).split('&');
    for (QByteArray &pair : pairs) {
        if (pair.startsWith("feedpassword="))
            pair = QByteArray("feedpassword=") + kPasswordMask;
    }
    return QString::fromLatin1(request.left(headEnd) + pairs.join('&'));
}

// A reason phrase as shown: the password the request carries masked as sent and as UTF-8
// (it cannot be Latin-1), then any feedpassword field's value, before the cut.
bool carriesPassword(const QByteArray &request)
{
    return request.contains(QByteArray("&feedpassword=") + referenceFormEncode(kPassword) + '&');
}

QByteArray passwordMaskedPhrase(QByteArray phrase, const QByteArray &request)
{
    const QByteArray sent = referenceFormEncode(kPassword);
    if (carriesPassword(request)) {
        phrase.replace(sent, kPasswordMask);
        phrase.replace(kPassword.toUtf8(), kPasswordMask);
    }
    static const QRegularExpression field(QStringLiteral("feedpassword=[^&\\r\\n ]*"));
    return QString::fromLatin1(phrase)
        .replace(field, QStringLiteral("feedpassword=") + QLatin1String(kPasswordMask))
        .toLatin1();
}

void checkRequestShape(const QByteArray &request)
{
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    check(headEnd > 0, "the request has no end of head");
    const QByteArray head = request.left(headEnd);
    const qsizetype at = head.indexOf("\r\nContent-Length: ");
    check(at > 0, "the request has no Content-Length");
    const qsizetype valueStart = at + 18;
    const qsizetype valueEnd = head.indexOf("\r\n", valueStart);
    bool ok = false;
    const qint64 length = head.mid(valueStart, valueEnd - valueStart).toLongLong(&ok);
    check(ok && length == request.size() - (headEnd + 4),
          "Content-Length differs from the body's length");
}

// The wait before a reading goes out again after its failures-th failed try, and its words.
int retryWaitMs(int failures)
{
    return std::min(5000 << std::min(failures - 1, 6), 300000);
}

QString retryWords(int ms)
{
    const int seconds = ms / 1000;
    return seconds % 60 == 0 ? QStringLiteral("retry in %1 min").arg(seconds / 60)
                             : QStringLiteral("retry in %1 s").arg(seconds);
}

// A post as the delivery follows it.
struct Post {
    QByteArray request;
    const Backend *backend = nullptr;
    QStringList names; // the reading's; both empty for the Test command's post
    QStringList values;
    bool test = false;
    int failures = 0;
    QString refusal; // the status text of the service's refusal, when it refused it
    bool cutOff = false; // by a Test post before anything of it was sent
};

struct Drop {
    QStringList names;
    QStringList values;
    DropCause cause;
    bool operator==(const Drop &) const = default;
};

// The delivery rules, followed event by event. What they say the gateway sends, shows and
// gives up is gathered until the checks take it.
class DeliveryModel
{
public:
    using Link = RecordingSocket::Link;

    QList<QByteArray> requests; // the posts that asked for a connection, in order
    QList<const Backend *> targets;
    QList<QByteArray> wire; // what went onto a connection once it was up
    QStringList lines;      // diagnostic lines, in this order among the others
    QStringList statuses;   // the delivery's status texts
    QList<Drop> drops;

    qint64 saved = 0;
    qint64 notPosted = 0;
    std::optional<Post> flight;
    std::optional<Post> retry;
    std::deque<Post> waiting; // a Test post and a reading (two: one cut off by Test)

    void clearSeen()
    {
        requests.clear();
        targets.clear();
        wire.clear();
        lines.clear();
        statuses.clear();
        drops.clear();
    }

    Link link() const
    {
        if (!flight)
            return Link::Closed;
        return m_connected ? Link::Up : Link::Connecting;
    }

    void submit(Post post)
    {
        if (!post.test && retry)
            drop(*std::exchange(retry, std::nullopt), DropCause::Replaced);
        // A Test post does not wait behind a post still connecting, nor behind another one:
        // that one is cut off, and a reading goes again right after the Test post.
        if (post.test && flight && (flight->test || !m_connected)) {
            Post cut = std::move(*std::exchange(flight, std::nullopt));
            std::erase_if(waiting, [](const Post &p) { return p.test; });
            if (!cut.test) {
                lines << QStringLiteral("Post of the reading of %1 cut off by the Test post; it "
                                        "goes again after it")
                             .arg(isoTimestamp(fixedTime()));
                cut.cutOff = true;
                waiting.push_front(std::move(cut));
            }
            return start(std::move(post));
        }
        if (!flight && waiting.empty())
            return start(std::move(post));
        for (Post &w : waiting) {
            if (w.test == post.test && !w.cutOff) {
                if (!post.test)
                    drop(w, DropCause::Replaced);
                w = std::move(post);
                return;
            }
        }
        waiting.push_back(std::move(post));
    }

    void newRun()
    {
        saved = 0;
        notPosted = 0;
        m_stopped = false;
    }

    void stop()
    {
        m_stopped = true;
        if (retry)
            drop(*std::exchange(retry, std::nullopt), DropCause::Stopped);
        std::deque<Post> tests;
        while (!waiting.empty()) {
            Post post = std::move(waiting.front());
            waiting.pop_front();
            if (post.test || post.cutOff)
                tests.push_back(std::move(post));
            else
                drop(post, DropCause::Stopped);
        }
        waiting = std::move(tests);
    }

    void retryTimer()
    {
        if (!retry)
            return;
        Post post = std::move(*std::exchange(retry, std::nullopt));
        if (flight)
            waiting.push_front(std::move(post));
        else
            start(std::move(post));
    }

    // Given up: the connection is closed, whatever it had come to.
    void replyTimer()
    {
        if (!flight)
            return;
        if (m_verdict == Verdict::None)
            failed(QStringLiteral("Post not accepted: no reply"), true);
        end();
    }

    void serverAccepts()
    {
        m_connected = true;
        wire << flight->request;
    }

    void serverSends(const QByteArray &bytes)
    {
        if (m_verdict != Verdict::None)
            return;
        m_received += bytes.size();
        m_reply += bytes.left(8192 - m_reply.size());
        // Interim (1xx) replies are passed over once their heads are in.
        for (;;) {
            const QByteArray rest = m_reply.mid(m_finalAt);
            const qsizetype lineEnd = rest.indexOf('\n');
            m_statusLine = lineEnd < 0 ? rest : rest.left(lineEnd);
            if (lineEnd < 0)
                return m_statusLine.size() >= 1024 ? judge() : void();
            QByteArray line = m_statusLine.left(1024);
            if (line.endsWith('\r'))
                line.chop(1);
            QByteArray phrase;
            const std::optional<int> code = referenceStatusCode(line, &phrase);
            if (!code || *code < 100 || *code > 199)
                return judge();
            const qsizetype crlf = rest.indexOf("\r\n\r\n");
            const qsizetype lf = rest.indexOf("\n\n");
            const qsizetype end =
                crlf < 0 ? (lf < 0 ? -1 : lf + 2) : (lf < 0 || crlf < lf ? crlf + 4 : lf + 2);
            if (end < 0)
                return rest.size() >= 1024 ? judge() : void();
            if (end >= 1024)
                return judge();
            m_finalAt += end;
        }
    }

    void serverCloses()
    {
        // A close inside the status line is a broken connection, not a verdict.
        if (m_verdict == Verdict::None && m_received == 0)
            failed(QStringLiteral("Post not accepted: no reply"), true);
        else if (m_verdict == Verdict::None &&
                 !QByteArrayView("HTTP/").startsWith(m_statusLine.left(5)))
            failed(QStringLiteral("Post not accepted: reply not understood"), false);
        else if (m_verdict == Verdict::None)
            failed(QStringLiteral("Backend connection broken: the connection ended inside the "
                                  "status line"),
                   true);
        end();
    }

    void connectionFails(const QString &reason)
    {
        if (m_verdict == Verdict::None)
            failed((m_connected ? QStringLiteral("Backend connection broken: ")
                                : QStringLiteral("Backend not reached: ")) +
                       reason,
                   true);
        end();
    }

private:
    // What becomes of the post in flight when its exchange ends.
    enum class Verdict { None, Done, Retry, Refused, Replaced, Stopped };

    bool readingWaits() const
    {
        return std::any_of(waiting.begin(), waiting.end(), [](const Post &p) { return !p.test; });
    }

    void start(Post post)
    {
        // Said as it goes: one that waited behind a Test post may have been replaced.
        if (!post.test && post.failures > 0 && !post.cutOff)
            lines << QStringLiteral("Sending the reading of %1 again (try %2)")
                         .arg(isoTimestamp(fixedTime()))
                         .arg(post.failures + 1);
        flight = std::move(post);
        flight->cutOff = false;
        m_connected = false;
        m_verdict = Verdict::None;
        m_statusLine.clear();
        m_reply.clear();
        m_received = 0;
        m_finalAt = 0;
        lines << maskedCopy(flight->request);
        if (!flight->backend->notSent.isEmpty()) {
            failed(flight->backend->notSent, false);
            return end();
        }
        requests << flight->request;
        targets << flight->backend;
    }

    void judge()
    {
        QByteArray line = m_statusLine.left(1024);
        if (line.endsWith('\r'))
            line.chop(1);
        QByteArray phraseBytes;
        const std::optional<int> code = referenceStatusCode(line, &phraseBytes);
        const QString phrase = QString::fromLatin1(
            passwordMaskedPhrase(phraseBytes, flight->request).left(60));
        if (!code)
            return failed(QStringLiteral("Post not accepted: reply not understood"), false);
        if (*code >= 200 && *code <= 299)
            return accepted(*code, phrase);
        failed(QStringLiteral("Post not accepted: ") + QString::number(*code) +
                   (phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase),
               (*code >= 500 && *code <= 599) || *code == 408 || *code == 429);
    }

    void accepted(int code, const QString &phrase)
    {
        m_verdict = Verdict::Done;
        if (flight->test) {
            statuses << QStringLiteral("Test post accepted: ") + QString::number(code) +
                            (phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase);
            return;
        }
        ++saved;
        statuses << counts();
    }

    QString counts() const
    {
        return QStringLiteral("Total saved: ") + QString::number(saved) +
               (notPosted > 0 ? QStringLiteral(", not posted: ") + QString::number(notPosted)
                              : QString());
    }

    void failed(const QString &text, bool mayNotHaveBeenTaken)
    {
        Post &post = *flight;
        if (post.test || !mayNotHaveBeenTaken) {
            m_verdict = post.test ? Verdict::Done : Verdict::Refused;
            statuses << text;
            post.refusal = text;
        } else if (m_stopped) {
            // Stopped: nothing is sent again.
            m_verdict = Verdict::Stopped;
            statuses << text;
        } else if (readingWaits()) {
            // It would wait for its retry only to be replaced by the one that waits now.
            m_verdict = Verdict::Replaced;
            statuses << text;
        } else {
            ++post.failures;
            m_verdict = Verdict::Retry;
            statuses << text + QStringLiteral("; ") + retryWords(retryWaitMs(post.failures));
        }
    }

    // The connection closed, broke or was given up: the next post may go out.
    void end()
    {
        Post post = std::move(*flight);
        flight.reset();
        m_connected = false;
        switch (std::exchange(m_verdict, Verdict::None)) {
        case Verdict::Retry:
            // A reading that came while the exchange lingered is newer than this one.
            if (readingWaits())
                drop(post, DropCause::Replaced);
            // Stopped while the connection lingered after the retry was announced.
            else if (m_stopped)
                drop(post, DropCause::Stopped);
            else
                retry = std::move(post);
            break;
        case Verdict::Refused:
            drop(post, DropCause::Refused);
            break;
        case Verdict::Replaced:
            drop(post, DropCause::Replaced);
            break;
        case Verdict::Stopped:
            drop(post, DropCause::Stopped);
            break;
        case Verdict::None:
        case Verdict::Done:
            break;
        }
        if (!flight && !waiting.empty()) {
            // A waiting Test post goes ahead of a reading that has not begun.
            auto at =
                std::find_if(waiting.begin(), waiting.end(), [](const Post &p) { return p.test; });
            if (at == waiting.end())
                at = waiting.begin();
            Post next = std::move(*at);
            waiting.erase(at);
            start(std::move(next));
        }
    }

    void drop(const Post &post, DropCause cause)
    {
        ++notPosted;
        QStringList pairs;
        for (qsizetype i = 0; i < post.values.size(); ++i)
            pairs << post.names[i] + QLatin1Char('=') + post.values[i];
        const QString why =
            cause == DropCause::Refused
                ? QStringLiteral("the service did not take it and it is not sent again")
            : cause == DropCause::Replaced ? QStringLiteral("a newer reading took its place")
                                           : QStringLiteral("the gateway stopped before it was "
                                                            "accepted");
        lines << QStringLiteral("Reading of %1 not posted, %2: %3")
                     .arg(isoTimestamp(fixedTime()), why, pairs.join(QStringLiteral(", ")));
        drops << Drop{post.names, post.values, cause};
        // The counts again, after the refusal when the service refused it.
        statuses << (cause == DropCause::Refused ? post.refusal + QStringLiteral("; ")
                                                 : QString()) +
                        counts();
    }

    bool m_connected = false;
    Verdict m_verdict = Verdict::None;
    bool m_stopped = false;
    QByteArray m_statusLine;
    QByteArray m_reply;
    qint64 m_received = 0;
    qsizetype m_finalAt = 0;
};

struct Model {
    QByteArray buffer;
    bool overflow = false;
};

struct Fixture {
    SettingsTable settings;
    bool diskFull;
    Unit byByte;  // one byte per read, followed by the models
    Unit inReads; // the same stream in reads of the input's sizes

    Model model;
    DeliveryModel delivery;
    int lastVar = 0; // as Start leaves it: unset counts as 0
    qint64 interval = 1;
    qint64 minuteCount = 0;
    bool logFile = false;
    QByteArray expectedLog;
    const Backend *location = &kBackends[0]; // the setting's text
    const Backend *parsed = nullptr;         // as the last Start or Test took it

    std::vector<qsizetype> readSizes; // none: the bytes between two operations in one read
    size_t nextSize = 0;
    QByteArray stream; // serial bytes not yet delivered
    qsizetype streamTotal = 0;

    explicit Fixture(bool diskFull)
        : diskFull(diskFull), byByte(settings, diskFull), inReads(settings, diskFull)
    {
    }
};

// What the per-byte unit had said and posted before a step.
struct Mark {
    qsizetype requests;
    qsizetype connects;
    qsizetype messages;
    qsizetype statuses;
    qsizetype readings;
};

Mark markOf(const Unit &u)
{
    return {u.requests.size(), u.socket->connects.size(), u.recorder.messages.size(),
            u.recorder.statuses.size(), u.recorder.readings.size()};
}

bool statusSince(const Unit &u, const Mark &mark, const QString &text)
{
    return u.recorder.statuses.indexOf(text, mark.statuses) >= 0;
}

// The counts after a lost device's or a log file's words, as the status area puts them
// while the device is lost or the file takes no lines: the counts alone, for the rules.
QString withoutDeviceLoss(const QString &text)
{
    for (const char *prefix :
         {"Serial device lost: ", "Serial device still lost: ", "Log file not written: "}) {
        const qsizetype counts = text.indexOf(QLatin1String("; Total saved: "));
        if (text.startsWith(QLatin1String(prefix)) && counts >= 0)
            return text.sliced(counts + 2);
    }
    return text;
}

bool deliveryStatus(const QString &text)
{
    for (const char *prefix :
         {"Total saved: ", "Test post accepted: ", "Post not accepted: ", "Backend not reached: ",
          "Backend connection broken: ", "Not sent: "}) {
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// The per-byte unit did what the delivery rules say: the same posts in the same order, the
// same bytes on every try, the same texts and counts, and the timers set for what waits.
void checkDelivery(Fixture &f)
{
    Unit &u = f.byByte;
    const DeliveryModel &m = f.delivery;
    check(u.requests == m.requests,
          "the posts that went out are not those the delivery rules give, in their order");
    check(u.socket->connects.size() == m.targets.size(), "a post did not connect once");
    for (qsizetype i = 0; i < m.targets.size(); ++i) {
        const auto &target = u.socket->connects[i];
        check(target.host == m.targets[i]->host && target.port == m.targets[i]->port &&
                  target.secure == m.targets[i]->secure,
              "a post connected elsewhere than the Backend Location");
    }
    check(u.socket->sent == m.wire,
          "the bytes on the wire are not the request of the post whose connection came up");
    for (const QByteArray &request : std::as_const(u.requests)) {
        checkRequestShape(request);
        check(carriesPassword(request) || request.endsWith("\r\n\r\ntest=test"),
              "the wire does not carry the feed password");
    }
    qsizetype at = 0;
    for (const QString &line : m.lines) {
        at = u.recorder.messages.indexOf(line, at);
        check(at >= 0, "a logged copy of a post, or the line of a reading given up or sent "
                       "again, is missing or out of order");
        ++at;
    }
    QStringList shown;
    for (const QString &status : std::as_const(u.recorder.statuses)) {
        const QString s = withoutDeviceLoss(status);
        if (deliveryStatus(s))
            shown << s;
    }
    check(shown == m.statuses, "the delivery's status texts are not those the rules give");
    check(u.drops.size() == m.drops.size(), "the readings given up are not those the rules give");
    for (qsizetype i = 0; i < m.drops.size(); ++i) {
        const Dropped &d = u.drops[i];
        check(Drop{d.reading.names, d.reading.values, d.cause} == m.drops[i] &&
                  d.reading.receivedAt == fixedTime(),
              "the readings given up are not those the rules give");
    }
    check(u.gateway->statistics().savedSinceStart == m.saved &&
              u.gateway->statistics().notPostedSinceStart == m.notPosted,
          "the counts of posts saved and readings not posted are not the rules'");

    const test::FakeTimer &retry = *u.fake.retryTimer;
    check(retry.enabled() == m.retry.has_value() &&
              (!m.retry || retry.interval() == retryWaitMs(m.retry->failures)),
          "the retry timer is not set for the reading that waits for its retry");
    const test::FakeTimer &reply = *u.fake.replyTimer;
    check(reply.enabled() == m.flight.has_value() && (!m.flight || reply.interval() == 30000),
          "the reply timer does not run exactly while a post is in flight");
    check(u.uplink().inFlight() == m.flight.has_value(),
          "the uplink's exchange is not the post in flight");
    check(u.gateway->deliveryIdle() == (!m.flight && !m.retry && m.waiting.empty()),
          "the delivery is idle other than when nothing is in flight or waits");
    check(u.socket->link == m.link(), "the connection is not where the post in flight is");
    if (m.link() == DeliveryModel::Link::Connecting)
        check(u.uplink().pendingRequest() == m.flight->request,
              "the request does not wait for its connection");
    if (m.link() == DeliveryModel::Link::Up)
        check(u.uplink().pendingRequest().isEmpty(), "the request stayed after the connection");
}

void packetEnded(Fixture &f, const Mark &mark)
{
    Unit &u = f.byByte;
    const bool dropped = f.model.overflow;
    const QByteArray packet = f.model.buffer;
    f.model.buffer.clear();
    f.model.overflow = false;
    if (dropped) {
        check(u.requests.size() == mark.requests, "a dropped packet was posted");
        return;
    }
    const std::vector<QString> values =
        referenceSplit(QString::fromLatin1(packet), f.settings.setting(Setting::Delimiter));
    if (values.size() != size_t(f.lastVar) + 1) {
        check(u.recorder.status() ==
                  QStringLiteral("Data packet does not match variables defined."),
              "a packet that does not fit was not reported");
        check(u.requests.size() == mark.requests, "a packet that does not fit was posted");
        return;
    }
    check(u.recorder.readings.size() == mark.readings + 1 &&
              u.recorder.readings.last().values == QStringList(values.begin(), values.end()) &&
              u.recorder.readings.last().receivedAt == fixedTime(),
          "an accepted packet's reading is not its values at the clock's time");
    QList<std::pair<QString, QString>> fields = {{QStringLiteral("user"), kMember},
                                                 {QStringLiteral("feed"), kFeedPath},
                                                 {QStringLiteral("feedpassword"), kPassword}};
    Post post;
    for (int i = 0; i <= f.lastVar; ++i) {
        const QString name = u.state().slotTable[i].varName.value_or(QString());
        fields.append({name, values[i]});
        post.names << name;
        post.values << values[i];
    }
    check(f.parsed != nullptr, "a packet was accepted before any Start");
    post.backend = f.parsed;
    post.request = expectedRequest(f.parsed->path, fields);
    f.delivery.submit(std::move(post));
    if (!f.logFile)
        return;
    if (f.diskFull) {
        check(statusSince(u, mark, QStringLiteral("Log file not written: ") + kDiskFull),
              "a refused log file line was not reported");
        return;
    }
    const QByteArray line = referenceLogLine(fixedTime(), values);
    check(!u.files->appended.isEmpty() && u.files->appended.last() == line,
          "an accepted packet's log file line is not its values");
    f.expectedLog += line;
}

// Reads of one byte, made once: the per-byte unit's reads then cost no memory.
const QByteArray &oneByte(char c)
{
    static const std::array<QByteArray, 256> reads = [] {
        std::array<QByteArray, 256> all;
        for (int i = 0; i < 256; ++i)
            all[i] = QByteArray(1, char(i));
        return all;
    }();
    return reads[uint8_t(c)];
}

// The device sends the bytes one per read to the per-byte unit; the model follows it from
// one end of data to the next.
void sendByByte(Fixture &f, const QByteArray &bytes)
{
    Unit &u = f.byByte;
    if (!u.port().portOpen())
        return;
    const auto code = byteCodeFromText(f.settings.setting(Setting::EndOfData));
    const QString tooLong = QStringLiteral("Data packet too long, dropped");
    const QString notACode = QStringLiteral("End of data character must be a code from 0 to 255");
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype end = code ? bytes.indexOf(char(*code), at) : -1;
        if (end < 0)
            end = bytes.size();
        if (end > at) {
            const QByteArray run = bytes.sliced(at, end - at);
            const Mark mark = markOf(u);
            for (const char c : run)
                u.port().deviceWrites(oneByte(c));
            check(u.requests.size() == mark.requests, "a read without an end of data was posted");
            const bool dropping = f.model.overflow;
            if (!f.model.overflow &&
                f.model.buffer.size() + run.size() > Framer::kDataBufferLimit) {
                f.model.buffer.clear();
                f.model.overflow = true;
            } else if (!f.model.overflow) {
                f.model.buffer += run;
            }
            // An overlong packet is reported once, and so is a text that is not a code;
            // nothing else is said of a read.
            const QStringList said = u.recorder.statuses.mid(mark.statuses);
            check(said.count(tooLong) == (f.model.overflow && !dropping ? 1 : 0),
                  "an overlong packet was not reported once");
            check(said.count(notACode) <= 1 &&
                      said.size() == said.count(tooLong) + said.count(notACode),
                  "a read was reported other than for its length or end-of-data text");
        }
        if (end == bytes.size())
            break;
        const Mark mark = markOf(u);
        u.port().deviceWrites(oneByte(bytes[end]));
        packetEnded(f, mark);
        at = end + 1;
    }
}

// The same bytes to the other unit, cut into reads of the input's sizes.
void sendInReads(Fixture &f, const QByteArray &bytes)
{
    Unit &u = f.inReads;
    if (!u.port().portOpen())
        return;
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype size = bytes.size() - at;
        if (!f.readSizes.empty())
            size = std::min(size, f.readSizes[f.nextSize++ % f.readSizes.size()]);
        u.port().deviceWrites(size == 1 ? oneByte(bytes[at]) : bytes.mid(at, size));
        at += size;
    }
}

// The serial bytes between two other operations go to both units together.
void flush(Fixture &f)
{
    if (f.stream.isEmpty())
        return;
    sendByByte(f, f.stream);
    sendInReads(f, f.stream);
    f.stream.clear();
}

void queue(Fixture &f, const QByteArray &bytes)
{
    const qsizetype room = kStreamLimit - f.streamTotal;
    f.stream += bytes.left(room);
    f.streamTotal += std::min(room, bytes.size());
}

void emptied(Fixture &f)
{
    f.model.buffer.clear();
    f.model.overflow = false;
}

// The server's side of the connection, for both units: only what a real server could do
// with the connection as it stands.
void serverAccepts(Fixture &f)
{
    if (f.delivery.link() != DeliveryModel::Link::Connecting)
        return;
    f.byByte.socket->accept();
    f.inReads.socket->accept();
    f.delivery.serverAccepts();
}

void serverSends(Fixture &f, const QByteArray &reply)
{
    if (f.delivery.link() != DeliveryModel::Link::Up || reply.isEmpty())
        return;
    f.byByte.socket->serverSends(reply);
    f.inReads.socket->serverSends(reply);
    f.delivery.serverSends(reply);
}

void serverCloses(Fixture &f)
{
    if (f.delivery.link() != DeliveryModel::Link::Up)
        return;
    f.byByte.socket->closeFromServer();
    f.inReads.socket->closeFromServer();
    f.delivery.serverCloses();
}

void connectionFails(Fixture &f)
{
    if (f.delivery.link() == DeliveryModel::Link::Closed)
        return;
    f.byByte.socket->breakOff(kReset);
    f.inReads.socket->breakOff(kReset);
    f.delivery.connectionFails(kReset);
}

// 0 to 9: the cycle's events, the server's and the delivery's timers; 10 to 15: a Backend
// Location; 16 to 31: a whole status line from the server.
void runEvent(Fixture &f, int event)
{
    Unit &u = f.byByte;
    switch (event) {
    case 0: // minute tick
        if (u.gateway->running() && ++f.minuteCount == f.interval) {
            f.minuteCount = 0;
            emptied(f);
        }
        u.fake.timer1->fire();
        f.inReads.fake.timer1->fire();
        break;
    case 1: // response time-out
        if (u.fake.timer2->fire())
            emptied(f);
        f.inReads.fake.timer2->fire();
        break;
    case 2: // the device goes away
        if (!u.port().portOpen())
            break;
        if (u.gateway->running())
            emptied(f);
        u.port().loseDevice(QStringLiteral("gone"));
        f.inReads.port().loseDevice(QStringLiteral("gone"));
        break;
    case 3:
        u.gateway->stop();
        f.inReads.gateway->stop();
        emptied(f);
        f.delivery.stop();
        break;
    case 4:
        // Every setting but End of data is valid here, and Start checks that one too.
        u.gateway->start();
        f.inReads.gateway->start();
        if (!byteCodeFromText(f.settings.setting(Setting::EndOfData))) {
            check(!u.gateway->running() && !u.port().portOpen() && !u.fake.timer1->enabled(),
                  "Start took an End of data text that is not a code");
            check(u.recorder.status().contains(settingLabel(Setting::EndOfData)),
                  "a refused Start did not name End of data");
            f.delivery.stop();
            break;
        }
        check(u.gateway->running(), "Start refused valid settings");
        for (int i = 0; i < kSlotCount; ++i) {
            if (u.state().slotTable[i].varUsed.enabled())
                f.lastVar = i;
        }
        // Bytes from before Start never join its first packet.
        emptied(f);
        f.minuteCount = 0;
        f.parsed = f.location;
        f.delivery.newRun();
        break;
    case 5: {
        u.gateway->test();
        f.inReads.gateway->test();
        f.parsed = f.location;
        Post post;
        post.request =
            expectedRequest(f.parsed->path, {{QStringLiteral("test"), QStringLiteral("test")}});
        post.backend = f.parsed;
        post.test = true;
        f.delivery.submit(std::move(post));
        break;
    }
    case 6:
        serverAccepts(f);
        break;
    case 7:
        serverCloses(f);
        break;
    case 8:
        u.fake.retryTimer->fire();
        f.inReads.fake.retryTimer->fire();
        f.delivery.retryTimer();
        break;
    case 9:
        u.fake.replyTimer->fire();
        f.inReads.fake.replyTimer->fire();
        f.delivery.replyTimer();
        break;
    default:
        if (event < 16) {
            f.location = &kBackends[event - 10];
            f.settings.setSetting(Setting::BackendLocation, f.location->location);
        } else {
            QByteArray line = kStatusLines[event - 16];
            // A server can echo only what it was sent: a Test post carries no password.
            if (f.delivery.flight && !carriesPassword(f.delivery.flight->request))
                line.replace(referenceFormEncode(kPassword), "Zq").replace(kPassword.toUtf8(), "Zq");
            serverSends(f, line + "\r\nContent-Type: text/plain\r\n\r\nok");
        }
        break;
    }
}

void runOperation(Fixture &f, Input &in)
{
    const uint8_t header = in.byte();
    const int arg = header & 31;
    const int kind = header >> 5;
    // Anything but serial bytes happens between two reads: the bytes so far go first.
    if (kind > 3)
        flush(f);
    switch (kind) {
    case 0:
    case 1:
    case 2: // bytes from the device
        queue(f, in.bytes(size_t(arg) + 1));
        break;
    case 3: { // a long run of one repeated byte, to reach the bound
        uint8_t c = in.byte();
        // A run of end-of-data bytes would be thousands of empty packets, not one long one.
        if (byteCodeFromText(f.settings.setting(Setting::EndOfData)) == c)
            c ^= 1;
        queue(f, QByteArray((arg + 1) * 1024, char(c)));
        break;
    }
    case 4:
        runEvent(f, arg);
        break;
    case 5: // any bytes from the server
        serverSends(f, in.bytes(size_t(arg) + 1));
        break;
    case 6:
        if (arg & 1)
            connectionFails(f);
        else
            f.settings.setSetting(Setting::Delimiter,
                                  fs::fromCodePage(in.bytes(size_t(arg >> 1) % 4)));
        break;
    default:
        f.settings.setSetting(Setting::EndOfData, endOfDataText(uint8_t(arg), in.byte()));
        break;
    }
}

// After each operation: the bound holds, the per-byte unit kept the delivery rules, and the
// unit that took the bytes in the input's reads said and did exactly what the per-byte unit
// did. What was compared is then let go.
void compareUnits(Fixture &f)
{
    Unit &a = f.byByte;
    Unit &b = f.inReads;
    for (Unit *u : {&a, &b})
        check(u->state().dataBuffer.size() <= Framer::kDataBufferLimit,
              "dataBuffer outgrew its bound");
    // Its bytes are checked where they count, in the post of each packet end.
    check(a.state().dataBuffer.size() == f.model.buffer.size(),
          "dataBuffer differs from the model");
    // As typed, as the form sends it, and its UTF-8 read as the wire's Latin-1.
    static const QStringList passwordForms = {
        kPassword, QString::fromLatin1(referenceFormEncode(kPassword)),
        QString::fromLatin1(kPassword.toUtf8())};
    for (const QString &form : passwordForms) {
        for (const QString &m : std::as_const(a.recorder.messages))
            check(!m.contains(form), "a logged text holds the feed password");
        for (const QString &s : std::as_const(a.recorder.statuses))
            check(!s.contains(form), "a status text holds the feed password");
    }
    checkDelivery(f);
    check(a.requests == b.requests, "the requests differ with the read sizes");
    check(a.socket->sent == b.socket->sent &&
              a.uplink().pendingRequest() == b.uplink().pendingRequest() &&
              a.socket->link == b.socket->link,
          "the bytes on the wire differ with the read sizes");
    check(a.recorder.messages == b.recorder.messages,
          "the diagnostic lines differ with the read sizes");
    check(a.recorder.statuses == b.recorder.statuses,
          "the status texts differ with the read sizes");
    check(a.files->appended == b.files->appended, "the log file lines differ with the read sizes");
    check(a.recorder.readings.size() == b.recorder.readings.size(),
          "the readings differ with the read sizes");
    for (qsizetype i = 0; i < a.recorder.readings.size(); ++i)
        check(a.recorder.readings[i].names == b.recorder.readings[i].names &&
                  a.recorder.readings[i].values == b.recorder.readings[i].values,
              "the readings differ with the read sizes");
    check(a.drops.size() == b.drops.size(), "the readings given up differ with the read sizes");
    for (qsizetype i = 0; i < a.drops.size(); ++i)
        check(a.drops[i].reading.values == b.drops[i].reading.values &&
                  a.drops[i].cause == b.drops[i].cause,
              "the readings given up differ with the read sizes");
    check(a.state().dataBuffer == b.state().dataBuffer &&
              a.gateway->statistics().savedSinceStart == b.gateway->statistics().savedSinceStart &&
              a.gateway->statistics().notPostedSinceStart ==
                  b.gateway->statistics().notPostedSinceStart &&
              a.gateway->running() == b.gateway->running() &&
              a.port().portOpen() == b.port().portOpen(),
          "the cycle's state differs with the read sizes");
    check(a.fake.retryTimer->enabled() == b.fake.retryTimer->enabled() &&
              a.fake.retryTimer->interval() == b.fake.retryTimer->interval() &&
              a.fake.replyTimer->enabled() == b.fake.replyTimer->enabled(),
          "the delivery's timers differ with the read sizes");
    for (Unit *u : {&a, &b}) {
        u->recorder.clear();
        u->files->appended.clear();
        u->requests.clear();
        u->drops.clear();
        u->socket->connects.clear();
        u->socket->sent.clear();
    }
    f.delivery.clearSeen();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t flags = in.byte();
    const uint16_t names = uint16_t(in.byte()) << 8 | in.byte();
    Fixture f((flags & 0x60) == 0x60);
    f.logFile = (flags & 0x40) != 0;

    f.settings.setSetting(Setting::BackendLocation, f.location->location);
    f.settings.setSetting(Setting::MemberSignIn, kMember);
    f.settings.setSetting(Setting::FeedPath, kFeedPath);
    f.settings.setSetting(Setting::FeedPassword, kPassword);
    f.settings.setSetting(Setting::ComPort, QStringLiteral("1"));
    f.settings.setSetting(Setting::PortSpeed, QStringLiteral("9600"));
    f.interval = (flags & 0x80) ? 2 : 1;
    f.settings.setSetting(Setting::Interval, QString::number(f.interval));
    f.settings.setSetting(Setting::TimeOut, QStringLiteral("5"));
    f.settings.setSetting(Setting::Trigger, QStringLiteral("33"));
    f.settings.setSetting(Setting::Delimiter, fs::fromCodePage(in.bytes(in.byte() % 4)));
    const uint8_t form = in.byte();
    f.settings.setSetting(Setting::EndOfData, endOfDataText(form, in.byte()));
    const int sizeCount = in.byte() % 16;
    for (int i = 0; i < sizeCount; ++i)
        f.readSizes.push_back(readSize(in.byte()));
    for (Unit *u : {&f.byByte, &f.inReads}) {
        for (int i = 0; i < kSlotCount; ++i) {
            u->state().slotTable[i].varUsed = VarFlag::fromNumber((flags >> i) & 1);
            u->state().slotTable[i].varName = kNames[(names >> (3 * i)) & 7];
        }
        if (f.logFile)
            u->gateway->setLogFile(kLogFile);
    }

    runEvent(f, 4);
    compareUnits(f);
    while (!in.empty()) {
        runOperation(f, in);
        compareUnits(f);
    }
    flush(f);
    compareUnits(f);
    check(f.byByte.state().dataBuffer == f.model.buffer, "dataBuffer differs from the model");
    check(f.byByte.files->files.value(kLogFile) == f.expectedLog,
          "the log file is not one line per accepted packet");
    return 0;
}
