// nimbrel-bench-floor: the system calls that the job needs and nothing else, as a floor for
// the service benchmark's CPU time per packet. For each packet that the device streams it
// reads the line up to the end-of-data byte, opens one TCP connection to the backend, sends
// one fixed form post, reads the reply to its end, checks its status line, closes, and writes
// one journal line to its standard error, as the service's default journal has one line per
// packet. Every call blocks, so nothing polls. No Qt, no event loop, no formatting: what is
// left is the kernel's work for the pseudo-terminal, for one loopback connection per post and
// for the journal's line.
//
// With --event-loop, the same job as a program that waits on more than one thing must do it:
// every descriptor non-blocking, one epoll wait per readiness, and the calls that the
// service makes around them (the connection's state asked at once, the socket added to the
// wait and taken out before its close). That is what any event-driven program pays, whatever
// it does besides.
//
//   nimbrel-bench-floor [--event-loop] DEVICE PORT

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr char kEnd = '\r';

// The request the service sends for the benchmark's site, with its password.
constexpr char kRequest[] = "POST /backend HTTP/1.0\r\n"
                            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                            "Accept-Language: en\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 95)\r\n"
                            "Host: nimbrel.example.com\r\n"
                            "Content-Length: 62\r\n"
                            "Pragma: No-Cache\r\n"
                            "Connection: Keep -Alive\r\n"
                            "\r\n"
                            "user=lab+user&feed=site%2Ft1&feedpassword=pw&temp=27.8&rh=45.0";

// As long as the service's journal line for the same packet.
constexpr char kJournalLine[] =
    "2026-12-22T16:06:32+00:00 Posted 2026-12-22T16:06:32+00:00 temp=27.8 rh=45.0: 200 OK\n";

// Whether the first bytes of a reply are a status line of 2xx.
bool accepted(const char *reply, ssize_t size)
{
    return size > 9 && std::strncmp(reply, "HTTP/1.", 7) == 0 && reply[9] == '2';
}

void journal(bool posted)
{
    if (posted)
        (void)!::write(STDERR_FILENO, kJournalLine, sizeof kJournalLine - 1);
    else
        (void)!::write(STDERR_FILENO, "NOT POSTED\n", 11);
}

// One post: true when a status line of 2xx came back.
bool post(const sockaddr_in &backend)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool ok = false;
    if (::connect(s, reinterpret_cast<const sockaddr *>(&backend), sizeof backend) == 0 &&
        ::send(s, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRequest - 1)) {
        // The reply to its end, in reads as large as the kernel gives; the status line is in
        // the first.
        char chunk[4096];
        ssize_t first = 0;
        for (ssize_t n; (n = ::read(s, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);) {
            if (first == 0 && n > 0) {
                first = n;
                ok = accepted(chunk, n);
            }
        }
    }
    ::close(s);
    return ok;
}

int blockingLoop(int device, const sockaddr_in &backend)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(device, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR)
            return 1;
        if (n <= 0 || std::memchr(buffer, kEnd, size_t(n)) == nullptr)
            continue;
        journal(post(backend));
    }
}

// The post's connection on the event loop; a packet that ends while one is open waits for
// its close.
struct Connection {
    int fd = -1;
    bool sent = false;
    bool replied = false;
    bool ok = false;
    bool packetWaiting = false;
};

void watch(int epoll, int op, int fd, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll, op, fd, &event);
}

void finish(int epoll, Connection &c, bool ok)
{
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    journal(ok);
}

void sendRequest(int epoll, Connection &c, int op)
{
    c.sent = ::send(c.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
             ssize_t(sizeof kRequest - 1);
    if (!c.sent)
        return finish(epoll, c, false);
    watch(epoll, op, c.fd, EPOLLIN);
}

void openConnection(int epoll, Connection &c, const sockaddr_in &backend)
{
    c = Connection{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        return journal(false);
    if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&backend), sizeof backend) != 0 &&
        errno != EINPROGRESS)
        return finish(epoll, c, false);
    // On loopback the handshake is over by now: the request goes without another wait.
    pollfd ready{c.fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT)
        return sendRequest(epoll, c, EPOLL_CTL_ADD);
    watch(epoll, EPOLL_CTL_ADD, c.fd, EPOLLOUT);
}

void connectionReady(int epoll, Connection &c, const sockaddr_in &backend)
{
    if (!c.sent) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return finish(epoll, c, false);
        return sendRequest(epoll, c, EPOLL_CTL_MOD);
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
        if (n > 0) {
            if (!c.replied)
                c.ok = accepted(chunk, n);
            c.replied = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        const bool waiting = c.packetWaiting;
        finish(epoll, c, n == 0 && c.ok);
        if (waiting)
            openConnection(epoll, c, backend);
        return;
    }
}

int eventLoop(int device, const sockaddr_in &backend)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0 || ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK) != 0)
        return 1;
    watch(epoll, EPOLL_CTL_ADD, device, EPOLLIN);
    Connection connection;
    char buffer[4096];
    for (;;) {
        epoll_event ready[4];
        const int count = ::epoll_wait(epoll, ready, 4, -1);
        if (count < 0 && errno != EINTR)
            return 1;
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd != device) {
                // A readiness of a connection closed earlier in the same wait is stale.
                if (ready[i].data.fd == connection.fd)
                    connectionReady(epoll, connection, backend);
                continue;
            }
            const ssize_t n = ::read(device, buffer, sizeof buffer);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return 1;
            if (n <= 0 || std::memchr(buffer, kEnd, size_t(n)) == nullptr)
                continue;
            if (connection.fd >= 0)
                connection.packetWaiting = true;
            else
                openConnection(epoll, connection, backend);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const bool eventDriven = argc == 4 && std::strcmp(argv[1], "--event-loop") == 0;
    if (argc != 3 && !eventDriven) {
        std::fprintf(stderr, "usage: nimbrel-bench-floor [--event-loop] DEVICE PORT\n");
        return 2;
    }
    const char *path = argv[argc - 2];
    const int device = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (device < 0 || ::tcgetattr(device, &line) != 0) {
        std::fprintf(stderr, "nimbrel-bench-floor: cannot open %s: %s\n", path,
                     std::strerror(errno));
        return 2;
    }
    // Raw, and a read returns as soon as a byte is there.
    ::cfmakeraw(&line);
    ::cfsetspeed(&line, B115200);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    ::tcsetattr(device, TCSANOW, &line);
    sockaddr_in backend{};
    backend.sin_family = AF_INET;
    backend.sin_port = htons(uint16_t(std::atoi(argv[argc - 1])));
    ::inet_pton(AF_INET, "127.0.0.1", &backend.sin_addr);
    return eventDriven ? eventLoop(device, backend) : blockingLoop(device, backend);
}
