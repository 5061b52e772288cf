#pragma once

// A name whose first address does not answer, for the TCP clients' tests: a loopback
// listener that drops handshakes, and the client's resolver answer handed in.
#include "platform/SocketTcpClient.h"

#include <QHostInfo>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrel
{
struct SocketTcpClientInternals {
    static void setNextAddressAfterMs(SocketTcpClient &client, int ms)
    {
        client.m_nextAddressAfterMs = ms;
    }
    // The resolver's answer for the name that connectTo() was given.
    static void found(SocketTcpClient &client, const QList<QHostAddress> &addresses)
    {
        QHostInfo info(client.m_lookupId);
        info.setAddresses(addresses);
        client.hostFound(info);
    }
    // To "localhost" at port, the name's first address 127.0.0.2 (where the test keeps a
    // listener that does not answer) and its second 127.0.0.1; the first is left after
    // 200 ms. The name's own lookup (from the hosts file, no resolver query left behind)
    // comes after this answer, and is not taken.
    static void connectPastSilentAddress(SocketTcpClient &client, quint16 port, bool secure)
    {
        setNextAddressAfterMs(client, 200);
        client.connectTo(QStringLiteral("localhost"), port, secure);
        found(client, {QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress::LocalHost});
    }
};
} // namespace nimbrel

namespace nimbrel::test
{

// A listener on a loopback address whose queue of connections is full: the kernel drops a new
// client's handshake, which then stays in progress until a slot frees and its next try (a
// second later) gets through. The one way to see a connection wait on loopback.
class FullListener
{
public:
    explicit FullListener(in_addr_t host = INADDR_LOOPBACK, quint16 port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Backlog 0 holds one: this one fills it.
        m_occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_occupant >= 0 &&
            ::connect(m_occupant, reinterpret_cast<sockaddr *>(&address), size) == 0)
            m_ready = true;
    }
    ~FullListener()
    {
        for (int fd : {m_occupant, m_fd, m_accepted})
            if (fd >= 0)
                ::close(fd);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    bool ready() const { return m_ready; }
    quint16 port() const { return m_port; }
    // Frees the slot that the occupant held.
    void acceptOccupant() { m_accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    int m_occupant = -1;
    int m_accepted = -1;
    quint16 m_port = 0;
    bool m_ready = false;
};

} // namespace nimbrel::test
