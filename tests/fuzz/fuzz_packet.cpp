// The packet road on arbitrary bytes: reads of any length and content through processbyte,
// with any delimiter, end-of-data text and slot set-up, mixed with the cycle's other events
// and with arbitrary replies, down to the request that goes on the wire. A small model of
// the assembler says what each step must leave behind; besides agreeing with it:
//  - dataBuffer never grows past its bound;
//  - every request's Content-Length is its body's length, and the body is the encoded form
//    fields of the packet;
//  - the logged copy is the request with every feedpassword value masked, and no text
//    shown or logged holds the feed password.
//
// Input: a flags byte (slots enabled, Debug window shown, log file, interval), two bytes
// choosing the slot names, the delimiter (a length byte and its bytes), the end-of-data
// form and code, then one operation per header byte (see runOperation).
#include "BuildConfig.h"
#include "gateway/AcquisitionCycle.h"
#include "gateway/Conversions.h"
#include "gateway/GatewayState.h"
#include "gateway/GatewayView.h"
#include "gateway/PacketLog.h"
#include "platform/FileSystem.h"
#include "tests/support/FakeSerialPort.h"
#include "tests/support/FakeTcpClient.h"
#include "tests/support/FakeTimer.h"
#include "uplink/FormPost.h"
#include "uplink/Uplink.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Every text the core shows or logs is checked as it comes; the op's messages are kept.
class CheckingView : public GatewayView
{
public:
    explicit CheckingView(bool debugVisible) : m_debugVisible(debugVisible) {}

    // Of the operation under way.
    QStringList messages;
    QStringList statuses;
    QString status;
    int statusCount = 0;

    void debugMessage(const QString &info) override
    {
        check(!info.contains(kPassword), "a logged text holds the feed password");
        messages.append(info);
    }
    void setStatus(const QString &text) override
    {
        check(!text.contains(kPassword), "a status text holds the feed password");
        status = text;
        statuses.append(text);
        ++statusCount;
    }
    void setStartButton(const QString &, bool) override {}
    bool debugWindowVisible() const override { return m_debugVisible; }
    void showDebugWindow() override { m_debugVisible = true; }

private:
    bool m_debugVisible;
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

struct Model {
    QByteArray buffer;
    bool overflow = false;
};

struct Fixture {
    SettingsTable settings;
    GatewayState state{settings};
    test::FakeSerialPort port;
    test::FakeTimer timer1{QStringLiteral("timer1")};
    test::FakeTimer timer2{QStringLiteral("timer2")};
    test::FakeTcpClient socket;
    CheckingView view;
    Uplink uplink{state, socket, view, QLatin1String(kServiceHost)};
    AcquisitionCycle cycle{state, port, timer1, timer2, uplink, view};

    Model model;
    int lastVar = 0; // as Start leaves it: unset counts as 0
    bool addressParsed = false;
    qint64 interval = 1;
    qint64 minuteCount = 0;
    qint64 accepted = 0;
    QString logFile;
    QByteArray expectedLog;

    explicit Fixture(bool debugVisible) : view(debugVisible) {}
};

const QDateTime &fixedTime()
{
    static const QDateTime time(QDate(2026, 12, 22), QTime(10, 15), Qt::OffsetFromUTC, 3600);
    return time;
}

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

// A post was just made: it must be the one these fields give, logged masked.
void checkPost(Fixture &f, const QList<std::pair<QString, QString>> &fields, int connectsBefore)
{
    // Before the first Start or Test the address has not been read: nothing to connect to.
    if (f.addressParsed)
        check(f.socket.connects.size() == connectsBefore + 1, "a post did not connect once");
    else
        check(f.socket.connects.size() == connectsBefore &&
                  f.view.status == QStringLiteral("Not sent: Backend Location names no host"),
              "a post without an address was not reported");
    const QByteArray &request = f.state.pendingRequest;
    const QByteArray path = f.addressParsed ? QByteArray("/backend") : QByteArray();
    check(request == expectedRequest(path, fields), "the request is not the form fields'");
    checkRequestShape(request);
    check(request.contains(QByteArray("&feedpassword=") + formEncode(kPassword) + '&') ||
              fields.size() == 1,
          "the wire does not carry the feed password");
    if (f.view.debugWindowVisible()) {
        QString copy;
        for (const QString &m : std::as_const(f.view.messages)) {
            if (m.startsWith(QStringLiteral("POST ")))
                copy = m;
        }
        check(copy == maskedCopy(request), "the logged copy is not the request masked");
    }
}

void packetEnded(Fixture &f, int connectsBefore)
{
    const bool dropped = f.model.overflow;
    const QByteArray packet = f.model.buffer;
    f.model.buffer.clear();
    f.model.overflow = false;
    if (dropped) {
        check(f.socket.connects.size() == connectsBefore, "a dropped packet was posted");
        return;
    }
    std::vector<QString> values;
    splitPacket(fs::fromCodePage(packet), f.settings.setting(Setting::Delimiter), &values);
    if (values.size() != size_t(f.lastVar) + 1) {
        check(f.view.status == QStringLiteral("Data packet does not match variables defined."),
              "a packet that does not fit was not reported");
        check(f.socket.connects.size() == connectsBefore, "a packet that does not fit was posted");
        return;
    }
    ++f.accepted;
    check(f.view.statuses.contains(QStringLiteral("Total saved: ") + QString::number(f.accepted)),
          "an accepted packet was not counted");
    QList<std::pair<QString, QString>> fields = {{QStringLiteral("user"), kMember},
                                                 {QStringLiteral("feed"), kFeedPath},
                                                 {QStringLiteral("feedpassword"), kPassword}};
    for (int i = 0; i <= f.lastVar; ++i)
        fields.append({f.state.slotTable[i].varName.value_or(QString()), values[i]});
    checkPost(f, fields, connectsBefore);
    if (!f.logFile.isEmpty())
        f.expectedLog += logFileLine(
            fixedTime(), std::span<const QString>(values.data(), size_t(f.lastVar) + 1));
}

// One read handed to processbyte, as the receive event would.
void read(Fixture &f, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const int connectsBefore = int(f.socket.connects.size());
    const int statusesBefore = f.view.statusCount;
    const auto code = byteCodeFromText(f.settings.setting(Setting::EndOfData));
    f.cycle.processbyte(bytes);
    if (code && static_cast<uint8_t>(bytes[0]) == *code) {
        packetEnded(f, connectsBefore);
        return;
    }
    if (f.model.overflow)
        return;
    if (f.model.buffer.size() + bytes.size() > AcquisitionCycle::kDataBufferLimit) {
        f.model.buffer.clear();
        f.model.overflow = true;
        check(f.view.status == QStringLiteral("Data packet too long, dropped"),
              "an overlong packet was not reported");
        return;
    }
    f.model.buffer += bytes;
    // A text that is not a code is reported once; nothing else is said of a read.
    check(f.view.statusCount <= statusesBefore + 1, "a read was reported more than once");
}

void emptied(Fixture &f)
{
    f.model.buffer.clear();
    f.model.overflow = false;
}

void runEvent(Fixture &f, int event)
{
    switch (event) {
    case 0: // minute tick
        if (f.cycle.running() && ++f.minuteCount == f.interval) {
            f.minuteCount = 0;
            emptied(f);
        }
        f.timer1.fire();
        break;
    case 1: // response time-out
        if (f.timer2.fire())
            emptied(f);
        break;
    case 2: // the device goes away
        if (!f.port.portOpen())
            break;
        if (f.cycle.running())
            emptied(f);
        f.port.loseDevice(QStringLiteral("gone"));
        break;
    case 3:
        f.cycle.stop();
        emptied(f);
        break;
    case 4:
        // Every setting but End of data is valid here, and Start checks that one too.
        f.cycle.start();
        if (!byteCodeFromText(f.settings.setting(Setting::EndOfData))) {
            check(!f.cycle.running() && !f.port.portOpen() && !f.timer1.enabled(),
                  "Start took an End of data text that is not a code");
            check(f.view.status.contains(settingLabel(Setting::EndOfData)),
                  "a refused Start did not name End of data");
            break;
        }
        check(f.cycle.running(), "Start refused valid settings");
        f.addressParsed = true;
        for (int i = 0; i < kSlotCount; ++i) {
            if (f.state.slotTable[i].varUsed.enabled())
                f.lastVar = i;
        }
        f.model.overflow = false;
        f.minuteCount = 0;
        f.accepted = 0;
        break;
    case 5: {
        const int connectsBefore = int(f.socket.connects.size());
        f.uplink.test();
        f.addressParsed = true;
        checkPost(f, {{QStringLiteral("test"), QStringLiteral("test")}}, connectsBefore);
        break;
    }
    case 6: {
        const QByteArray waiting = f.state.pendingRequest;
        const qsizetype sentBefore = f.socket.sent.size();
        f.socket.serverAccepts();
        check(f.state.pendingRequest.isEmpty(), "the request stayed after the connection");
        if (!waiting.isEmpty())
            check(f.socket.sent.size() == sentBefore + 1 && f.socket.sent.last() == waiting,
                  "the waiting request was not sent");
        break;
    }
    default:
        f.socket.serverCloses();
        break;
    }
}

void runOperation(Fixture &f, Input &in)
{
    const uint8_t header = in.byte();
    const int arg = header & 31;
    switch (header >> 5) {
    case 0:
    case 1:
        read(f, in.bytes(size_t(arg) + 1));
        break;
    case 2: { // bytes through the serial port, one read per byte
        const QByteArray bytes = in.bytes(size_t(arg) + 1);
        if (!f.port.portOpen())
            break;
        for (const char c : bytes) {
            const int connectsBefore = int(f.socket.connects.size());
            const auto code = byteCodeFromText(f.settings.setting(Setting::EndOfData));
            f.view.messages.clear();
            f.view.statuses.clear();
            f.port.deviceSends(QByteArray(1, c));
            if (code && uint8_t(c) == *code) {
                packetEnded(f, connectsBefore);
            } else if (!f.model.overflow) {
                if (f.model.buffer.size() + 1 > AcquisitionCycle::kDataBufferLimit) {
                    f.model.buffer.clear();
                    f.model.overflow = true;
                } else {
                    f.model.buffer += c;
                }
            }
        }
        break;
    }
    case 3: { // a long read of one repeated byte, to reach the bound
        const char c = char(in.byte());
        read(f, QByteArray((arg + 1) * 1024, c));
        break;
    }
    case 4:
        runEvent(f, arg % 8);
        break;
    case 5:
        f.socket.serverSends(in.bytes(size_t(arg) + 1));
        break;
    case 6:
        if (arg & 1)
            f.socket.connectionFails(QStringLiteral("connection reset"));
        else
            f.settings.setSetting(Setting::Delimiter,
                                  fs::fromCodePage(in.bytes(size_t(arg >> 1) % 4)));
        break;
    default:
        f.settings.setSetting(Setting::EndOfData, endOfDataText(uint8_t(arg), in.byte()));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    Input in(data, size);
    const uint8_t flags = in.byte();
    const uint16_t names = uint16_t(in.byte()) << 8 | in.byte();
    Fixture f((flags & 0x20) != 0);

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
    for (int i = 0; i < kSlotCount; ++i) {
        f.state.slotTable[i].varUsed = VarFlag::fromNumber((flags >> i) & 1);
        f.state.slotTable[i].varName = kNames[(names >> (3 * i)) & 7];
    }
    if (flags & 0x40) {
        f.logFile = dir.filePath(QStringLiteral("packets.csv"));
        QFile::remove(f.logFile);
        f.state.logFileName = f.logFile;
        f.cycle.setClock([] { return fixedTime(); });
    }

    runEvent(f, 4);
    while (!in.empty()) {
        f.view.messages.clear();
        f.view.statuses.clear();
        runOperation(f, in);
        check(f.state.dataBuffer.size() <= AcquisitionCycle::kDataBufferLimit,
              "dataBuffer outgrew its bound");
        // Its bytes are checked where they count, in the post of each packet end.
        check(f.state.dataBuffer.size() == f.model.buffer.size(),
              "dataBuffer differs from the model");
    }
    check(f.state.dataBuffer == f.model.buffer, "dataBuffer differs from the model");

    if (!f.logFile.isEmpty()) {
        QByteArray written;
        fs::readFile(f.logFile, &written, nullptr);
        check(written == f.expectedLog, "the log file is not one line per accepted packet");
    }
    return 0;
}
