// nimbrel-bench-floor: the system calls that the job needs and nothing else, as a floor for
// the service benchmark's CPU time per packet. For each packet that the device streams it
// reads the line up to the end-of-data byte, opens one TCP connection to the backend, sends
// one fixed form post, reads the reply to its end, checks its status line, closes, and writes
// one journal line to its standard error, as the service's default journal has one line per
// packet. Every call blocks, so nothing polls. No Qt, no event loop, no formatting: what is
// left is the kernel's work for the pseudo-terminal, for one loopback connection per post and
// for the journal's line.
//
//   nimbrel-bench-floor DEVICE PORT

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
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
                ok = n > 9 && std::strncmp(chunk, "HTTP/1.", 7) == 0 && chunk[9] == '2';
            }
        }
    }
    ::close(s);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: nimbrel-bench-floor DEVICE PORT\n");
        return 2;
    }
    const int device = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (device < 0 || ::tcgetattr(device, &line) != 0) {
        std::fprintf(stderr, "nimbrel-bench-floor: cannot open %s: %s\n", argv[1],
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
    backend.sin_port = htons(uint16_t(std::atoi(argv[2])));
    ::inet_pton(AF_INET, "127.0.0.1", &backend.sin_addr);

    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(device, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR)
            return 1;
        if (n <= 0 || std::memchr(buffer, kEnd, size_t(n)) == nullptr)
            continue;
        if (!post(backend)) {
            std::fputs("NOT POSTED\n", stderr);
            std::fflush(stderr);
            continue;
        }
        (void)!::write(STDERR_FILENO, kJournalLine, sizeof kJournalLine - 1);
    }
}
