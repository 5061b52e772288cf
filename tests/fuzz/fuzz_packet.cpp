// The packet road on arbitrary bytes: a gateway unit on fake parts, fed serial bytes of any
// content with any delimiter, end-of-data text and slot set-up, mixed with the cycle's other
// events and with arbitrary replies, down to the request that goes on the wire and the log
// file's lines. Two units take the same stream: one a byte per read, checked against a small
// model of the assembler, the other in reads of the sizes the input gives. Besides agreeing
// with the model:
//  - dataBuffer never grows past its bound;
//  - every request's Content-Length is its body's length, and the body is the encoded form
//    fields of the packet;
//  - the logged copy is the request with every feedpassword value masked, and no text
//    shown or logged holds the feed password;
//  - how the stream is cut into reads changes nothing: the requests, the diagnostic lines,
//    the status texts and the log file's lines are the same.
//
// Input: a flags byte (slots enabled, log file, log file refused, interval), two bytes
// choosing the slot names, the delimiter (a length byte and its bytes), the end-of-data
// form and code, the read sizes (a count byte and one byte per size, see readSize), then one
// operation per header byte (see runOperation).
#include "BuildConfig.h"
#include "gateway/AcquisitionCycle.h"
#include "gateway/Conversions.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayState.h"
#include "gateway/PacketLog.h"
#include "platform/FileSystem.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/FakeTcpClient.h"
#include "tests/support/GatewayRecorder.h"
#include "uplink/FormPost.h"
#include "uplink/Uplink.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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

// The per-byte unit pays a signal per byte. Twice the bound is room for a packet that
// outgrows it and for more after it, and keeps a run short.
constexpr qsizetype kStreamLimit = 2 * AcquisitionCycle::kDataBufferLimit;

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
// replaced before it was sent is still seen.
class RecordingSocket : public test::FakeTcpClient
{
public:
    std::function<void()> connecting;

    void connectTo(const QString &host, qint32 port, bool secure) override
    {
        FakeTcpClient::connectTo(host, port, secure);
        if (connecting)
            connecting();
    }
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
        socket->connecting = [this] { requests.append(gateway->uplink().lastRequest()); };
        recorder.attach(*gateway);
    }

    test::FakeParts fake;
    MemoryFileStore *files = nullptr;
    RecordingSocket *socket = nullptr;
    std::unique_ptr<Gateway> gateway;
    test::GatewayRecorder recorder{nullptr, false};
    QList<QByteArray> requests;

    test::FakeSerialPort &port() { return *fake.port; }
    GatewayState &state() { return gateway->state(); }
    Uplink &uplink() { return gateway->uplink(); }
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

struct Model {
    QByteArray buffer;
    bool overflow = false;
};

struct Fixture {
    SettingsTable settings;
    bool diskFull;
    Unit byByte;  // one byte per read, followed by the model
    Unit inReads; // the same stream in reads of the input's sizes

    Model model;
    int lastVar = 0; // as Start leaves it: unset counts as 0
    qint64 interval = 1;
    qint64 minuteCount = 0;
    qint64 accepted = 0;
    bool logFile = false;
    QByteArray expectedLog;

    std::vector<qsizetype> readSizes; // none: the bytes between two operations in one read
    size_t nextSize = 0;
    QByteArray stream; // serial bytes not yet delivered
    qsizetype streamTotal = 0;

    explicit Fixture(bool diskFull)
        : diskFull(diskFull), byByte(settings, diskFull), inReads(settings, diskFull)
    {
    }
};

// The request as the wire must carry it for these form fields.
QByteArray expectedRequest(const QByteArray &path, const QList<std::pair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += formEncode(name) + '=' + formEncode(value);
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

// A post was just made: it must be the one these fields give, logged masked.
void checkPost(Unit &u, const QList<std::pair<QString, QString>> &fields, const Mark &mark)
{
    check(u.requests.size() == mark.requests + 1 && u.socket->connects.size() == mark.connects + 1,
          "a post did not connect once");
    const auto &target = u.socket->connects.last();
    check(target.host == QStringLiteral("127.0.0.1") && target.port == 8080 && !target.secure,
          "a post connected elsewhere than the Backend Location");
    const QByteArray &request = u.requests.last();
    check(request == expectedRequest("/backend", fields), "the request is not the form fields'");
    check(u.uplink().pendingRequest() == request, "the request does not wait for its connection");
    checkRequestShape(request);
    check(request.contains(QByteArray("&feedpassword=") + formEncode(kPassword) + '&') ||
              fields.size() == 1,
          "the wire does not carry the feed password");
    QString copy;
    for (qsizetype i = mark.messages; i < u.recorder.messages.size(); ++i) {
        if (u.recorder.messages[i].startsWith(QStringLiteral("POST ")))
            copy = u.recorder.messages[i];
    }
    check(copy == maskedCopy(request), "the logged copy is not the request masked");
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
    std::vector<QString> values;
    splitPacket(fs::fromCodePage(packet), f.settings.setting(Setting::Delimiter), &values);
    if (values.size() != size_t(f.lastVar) + 1) {
        check(u.recorder.status() ==
                  QStringLiteral("Data packet does not match variables defined."),
              "a packet that does not fit was not reported");
        check(u.requests.size() == mark.requests, "a packet that does not fit was posted");
        return;
    }
    ++f.accepted;
    check(statusSince(u, mark, QStringLiteral("Total saved: ") + QString::number(f.accepted)),
          "an accepted packet was not counted");
    check(u.recorder.readings.size() == mark.readings + 1 &&
              u.recorder.readings.last().values == QStringList(values.begin(), values.end()) &&
              u.recorder.readings.last().receivedAt == fixedTime(),
          "an accepted packet's reading is not its values at the clock's time");
    QList<std::pair<QString, QString>> fields = {{QStringLiteral("user"), kMember},
                                                 {QStringLiteral("feed"), kFeedPath},
                                                 {QStringLiteral("feedpassword"), kPassword}};
    for (int i = 0; i <= f.lastVar; ++i)
        fields.append({u.state().slotTable[i].varName.value_or(QString()), values[i]});
    checkPost(u, fields, mark);
    if (!f.logFile)
        return;
    if (f.diskFull) {
        check(statusSince(u, mark, QStringLiteral("Log file not written: ") + kDiskFull),
              "a refused log file line was not reported");
        return;
    }
    const QByteArray line =
        logFileLine(fixedTime(), std::span<const QString>(values.data(), size_t(f.lastVar) + 1));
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
                f.model.buffer.size() + run.size() > AcquisitionCycle::kDataBufferLimit) {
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
            break;
        }
        check(u.gateway->running(), "Start refused valid settings");
        for (int i = 0; i < kSlotCount; ++i) {
            if (u.state().slotTable[i].varUsed.enabled())
                f.lastVar = i;
        }
        f.model.overflow = false;
        f.minuteCount = 0;
        f.accepted = 0;
        break;
    case 5: {
        const Mark mark = markOf(u);
        u.gateway->test();
        f.inReads.gateway->test();
        checkPost(u, {{QStringLiteral("test"), QStringLiteral("test")}}, mark);
        break;
    }
    case 6: {
        const QByteArray waiting = u.uplink().pendingRequest();
        const qsizetype sentBefore = u.socket->sent.size();
        u.socket->serverAccepts();
        f.inReads.socket->serverAccepts();
        check(u.uplink().pendingRequest().isEmpty(), "the request stayed after the connection");
        if (!waiting.isEmpty())
            check(u.socket->sent.size() == sentBefore + 1 && u.socket->sent.last() == waiting,
                  "the waiting request was not sent");
        break;
    }
    default:
        u.socket->serverCloses();
        f.inReads.socket->serverCloses();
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
        runEvent(f, arg % 8);
        break;
    case 5: {
        const QByteArray reply = in.bytes(size_t(arg) + 1);
        f.byByte.socket->serverSends(reply);
        f.inReads.socket->serverSends(reply);
        break;
    }
    case 6:
        if (arg & 1) {
            f.byByte.socket->connectionFails(QStringLiteral("connection reset"));
            f.inReads.socket->connectionFails(QStringLiteral("connection reset"));
        } else {
            f.settings.setSetting(Setting::Delimiter,
                                  fs::fromCodePage(in.bytes(size_t(arg >> 1) % 4)));
        }
        break;
    default:
        f.settings.setSetting(Setting::EndOfData, endOfDataText(uint8_t(arg), in.byte()));
        break;
    }
}

// After each operation: the bound holds, and the unit that took the bytes in the input's
// reads said and did exactly what the per-byte unit did. What was compared is then let go.
void compareUnits(Fixture &f)
{
    Unit &a = f.byByte;
    Unit &b = f.inReads;
    for (Unit *u : {&a, &b})
        check(u->state().dataBuffer.size() <= AcquisitionCycle::kDataBufferLimit,
              "dataBuffer outgrew its bound");
    // Its bytes are checked where they count, in the post of each packet end.
    check(a.state().dataBuffer.size() == f.model.buffer.size(),
          "dataBuffer differs from the model");
    for (const QString &m : std::as_const(a.recorder.messages))
        check(!m.contains(kPassword), "a logged text holds the feed password");
    for (const QString &s : std::as_const(a.recorder.statuses))
        check(!s.contains(kPassword), "a status text holds the feed password");
    check(a.requests == b.requests, "the requests differ with the read sizes");
    check(a.socket->sent == b.socket->sent &&
              a.uplink().pendingRequest() == b.uplink().pendingRequest(),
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
    check(a.state().dataBuffer == b.state().dataBuffer &&
              a.gateway->savedCount() == b.gateway->savedCount() &&
              a.gateway->running() == b.gateway->running() &&
              a.port().portOpen() == b.port().portOpen(),
          "the cycle's state differs with the read sizes");
    for (Unit *u : {&a, &b}) {
        u->recorder.clear();
        u->files->appended.clear();
        u->requests.clear();
        u->socket->sent.clear();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t flags = in.byte();
    const uint16_t names = uint16_t(in.byte()) << 8 | in.byte();
    Fixture f((flags & 0x60) == 0x60);
    f.logFile = (flags & 0x40) != 0;

    f.settings.setSetting(Setting::BackendLocation, kBackend);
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
