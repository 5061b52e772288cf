#include "platform/SocketTcpClient.h"

#include "platform/QtTcpClient.h"

#include <QHostInfo>
#include <QTimerEvent>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace nimbrel
{

namespace
{

// As long as Qt's sockets give a connection attempt.
constexpr int kConnectTimeoutMs = 30000;
// An address that does not answer (a route to nowhere, often an IPv6 one) is left after this
// long while others remain: the post's own wait for its reply, as long as the attempt, would
// otherwise end every try on the first address.
constexpr int kNextAddressAfterMs = 5000;

unsigned scopeIndex(const QString &scope)
{
    if (scope.isEmpty())
        return 0;
    bool numeric = false;
    const unsigned index = scope.toUInt(&numeric);
    return numeric ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
}

} // namespace

SocketTcpClient::Peer SocketTcpClient::peerOf(const QHostAddress &address, qint32 port)
{
    Peer peer;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        peer.family = AF_INET6;
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&peer.address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(quint16(port));
        a6->sin6_scope_id = scopeIndex(address.scopeId());
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a6->sin6_addr, &bytes, sizeof bytes);
        peer.length = sizeof(sockaddr_in6);
    } else {
        peer.family = AF_INET;
        auto *a4 = reinterpret_cast<sockaddr_in *>(&peer.address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(quint16(port));
        a4->sin_addr.s_addr = htonl(address.toIPv4Address());
        peer.length = sizeof(sockaddr_in);
    }
    return peer;
}

SocketTcpClient::SocketTcpClient(QObject *parent)
    : TcpClient(parent),
      m_readWatch(QSocketNotifier::Read,
                  [](void *client) { static_cast<SocketTcpClient *>(client)->readable(); }, this),
      m_writeWatch(QSocketNotifier::Write,
                   [](void *client) { static_cast<SocketTcpClient *>(client)->writable(); }, this),
      m_nextAddressAfterMs(kNextAddressAfterMs)
{
}

SocketTcpClient::~SocketTcpClient()
{
    close();
}

void SocketTcpClient::addCaCertificates(const QList<QSslCertificate> &certs)
{
    m_extraCas += certs;
    if (m_tls)
        m_tls->addCaCertificates(certs);
}

QtTcpClient &SocketTcpClient::tls()
{
    // Made at the first secure connection: a site that posts plainly never loads TLS.
    if (!m_tls) {
        m_tls = new QtTcpClient(this);
        m_tls->addCaCertificates(m_extraCas);
        connect(m_tls, &TcpClient::connected, this, [this] {
            handshakeSettled();
            emit connected();
        });
        connect(m_tls, &TcpClient::dataArrival, this, &TcpClient::dataArrival);
        connect(m_tls, &TcpClient::closed, this, &TcpClient::closed);
        connect(m_tls, &TcpClient::failed, this, [this](const QString &reason) {
            handshakeSettled();
            emit failed(reason);
        });
    }
    return *m_tls;
}

void SocketTcpClient::handshakeSettled()
{
    m_connectTimer.stop();
    m_peers.clear();
}

void SocketTcpClient::releaseSocket()
{
    // The watches let go of the descriptor before it is closed and its number reused.
    m_readWatch.setEnabled(false);
    m_writeWatch.setEnabled(false);
    m_connectTimer.stop();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_connected = false;
    m_outgoing.clear();
    m_outgoingSent = 0;
}

void SocketTcpClient::close()
{
    ++m_attempt;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    releaseSocket();
    m_peers.clear();
    m_received.clear();
    if (m_secure && m_tls)
        m_tls->close();
    m_secure = false;
}

QString SocketTcpClient::target() const
{
    return shownTarget(m_host, m_port);
}

void SocketTcpClient::failLater(const QString &reason)
{
    const quint64 attempt = m_attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt, reason] {
            if (attempt == m_attempt)
                emit failed(reason);
        },
        Qt::QueuedConnection);
}

void SocketTcpClient::fail(const QString &reason)
{
    releaseSocket();
    m_peers.clear();
    emit failed(reason);
}

void SocketTcpClient::connectTo(const QString &host, qint32 port, bool secure)
{
    close();
    // A secure connection is made as a plain one is, an address at a time, and made
    // secure once open: Qt's TLS socket would give each address the whole attempt's time.
    m_secure = secure;
    m_host = host;
    m_port = port;
    // A site posts to the same target over and over: its text is judged and read once.
    if (!m_targetJudged || host != m_judgedHost || port != m_judgedPort) {
        m_targetJudged = true;
        m_judgedHost = host;
        m_judgedPort = port;
        m_unusable = unusableTarget(host, port);
        QHostAddress address;
        m_numericPeer = m_unusable.isEmpty() && address.setAddress(host)
                            ? std::optional(peerOf(address, port))
                            : std::nullopt;
    }
    if (!m_unusable.isEmpty()) {
        failLater(m_unusable);
        return;
    }
    if (const QString unavailable = secure ? QtTcpClient::secureUnavailable(host, port)
                                           : QString();
        !unavailable.isEmpty()) {
        failLater(unavailable);
        return;
    }
    m_lastError = 0;
    // An address in numbers needs no resolver; a name is looked up on Qt's resolver threads,
    // every time, since what a name stands for may change.
    if (m_numericPeer) {
        m_peers.assign(1, *m_numericPeer);
        connectNext();
        return;
    }
    m_lookupId = QHostInfo::lookupHost(host, this, &SocketTcpClient::hostFound);
}

void SocketTcpClient::hostFound(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        failLater(QStringLiteral("host %1 not found").arg(m_host));
        return;
    }
    m_peers.clear();
    for (const QHostAddress &address : info.addresses())
        m_peers.push_back(peerOf(address, m_port));
    connectNext();
}

// Tries the addresses in turn until one takes the connection; the reason given is the last
// one's. A connection open at once is said at once; every other outcome waits for the
// event loop.
void SocketTcpClient::connectNext()
{
    while (!m_peers.empty()) {
        const Peer peer = m_peers.front();
        m_peers.erase(m_peers.begin());
        m_fd = ::socket(peer.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            m_lastError = errno;
            continue;
        }
        int result;
        do {
            result =
                ::connect(m_fd, reinterpret_cast<const sockaddr *>(&peer.address), peer.length);
        } while (result != 0 && errno == EINTR);
        if (result == 0 || errno == EINPROGRESS) {
            m_writeWatch.setSocket(m_fd);
            m_readWatch.setSocket(m_fd);
            // On loopback and near peers the handshake is over before connect() returns:
            // the post then goes without waiting for a round of the event loop. Otherwise
            // the answer is taken when the socket turns writable.
            pollfd ready{m_fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT)
                return opened();
            m_writeWatch.setEnabled(true);
            m_connectTimer.start(m_peers.empty() ? kConnectTimeoutMs : m_nextAddressAfterMs, this);
            return;
        }
        m_lastError = errno;
        releaseSocket();
    }
    failLater(connectFailure(m_lastError));
}

QString SocketTcpClient::connectFailure(int error) const
{
    // Worded as Qt's sockets word them, which the status texts and the log have shown.
    switch (error) {
    case ECONNREFUSED:
    case EINVAL:
    case 0:
        return QStringLiteral("connection to %1 refused").arg(target());
    case ETIMEDOUT:
        return QStringLiteral("cannot reach %1: Connection timed out").arg(target());
    case EHOSTUNREACH:
        return QStringLiteral("cannot reach %1: Host unreachable").arg(target());
    case ENETUNREACH:
        return QStringLiteral("cannot reach %1: Network unreachable").arg(target());
    case EADDRINUSE:
    case EADDRNOTAVAIL:
        return QStringLiteral("cannot reach %1: The bound address is already in use")
            .arg(target());
    case EACCES:
    case EPERM:
        return QStringLiteral("connection to %1 failed: Permission denied").arg(target());
    default:
        return QStringLiteral("connection to %1 failed: %2")
            .arg(target(), QString::fromLocal8Bit(std::strerror(error)));
    }
}

void SocketTcpClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_connectTimer.timerId())
        return TcpClient::timerEvent(event);
    releaseSocket();
    if (!m_peers.empty()) {
        // A handshake that stalled goes with its address.
        if (m_secure && m_tls)
            m_tls->close();
        connectNext();
        return;
    }
    emit failed(QStringLiteral("connection to %1 timed out").arg(target()));
}

void SocketTcpClient::writable()
{
    if (m_connected) {
        if (flush())
            m_writeWatch.setEnabled(false);
        return;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0) {
        m_lastError = error;
        releaseSocket();
        if (m_peers.empty())
            return fail(connectFailure(error));
        connectNext();
        return;
    }
    opened();
}

void SocketTcpClient::opened()
{
    m_writeWatch.setEnabled(false);
    if (m_secure) {
        // While other addresses remain, the address's wait runs on through the handshake: a
        // route that passes the connection's small packets but not a certificate's stalls
        // there. The last address's handshake has the post's wait, as before.
        if (m_peers.empty())
            m_connectTimer.stop();
        else if (!m_connectTimer.isActive()) // open at once, with no wait begun
            m_connectTimer.start(m_nextAddressAfterMs, this);
        // Qt's TLS socket takes the descriptor over; the watches let go of it first.
        m_readWatch.setSocket(-1);
        m_writeWatch.setSocket(-1);
        tls().encryptConnection(std::exchange(m_fd, -1), m_host, m_port);
        return;
    }
    m_connectTimer.stop();
    m_peers.clear();
    m_connected = true;
    // The request goes out before the socket joins the loop's watch: no reply comes before
    // it, and what is readable by then is reported all the same.
    const quint64 attempt = m_attempt;
    emit connected();
    if (attempt == m_attempt)
        m_readWatch.setEnabled(true);
}

void SocketTcpClient::sendData(const QByteArray &bytes)
{
    if (m_secure && m_tls)
        return m_tls->sendData(bytes);
    if (!m_connected || bytes.isEmpty())
        return;
    if (m_outgoing.isEmpty()) {
        m_outgoing = bytes;
        m_outgoingSent = 0;
    } else {
        m_outgoing.append(bytes);
    }
    // What the kernel takes at once goes now; the rest when the socket has room.
    if (!flush())
        m_writeWatch.setEnabled(true);
}

// True when nothing is left to send.
bool SocketTcpClient::flush()
{
    while (m_outgoingSent < m_outgoing.size()) {
        const ssize_t n = ::send(m_fd, m_outgoing.constData() + m_outgoingSent,
                                 size_t(m_outgoing.size() - m_outgoingSent), MSG_NOSIGNAL);
        if (n > 0) {
            m_outgoingSent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        // A peer that has gone shows on the read side as its close, as with Qt's sockets;
        // any other failure is said from the event loop.
        if (n < 0 && errno != EPIPE && errno != ECONNRESET)
            failLater(QStringLiteral("connection to %1 failed: %2")
                          .arg(target(), QString::fromLocal8Bit(std::strerror(errno))));
        break;
    }
    m_outgoing.clear();
    m_outgoingSent = 0;
    return true;
}

QByteArray SocketTcpClient::getData()
{
    if (m_secure && m_tls)
        return m_tls->getData();
    return std::exchange(m_received, QByteArray());
}

// Reads until the kernel has no more, so that a reply and the server's close that came
// together are taken in one wake-up; but no more than a bound per wake-up, so that a peer
// that floods is read no faster than the reader judges it.
void SocketTcpClient::readable()
{
    constexpr qint64 kReadPerWakeUp = 64 * 1024;
    char chunk[16384];
    qint64 got = 0;
    bool ended = false;
    int error = 0;
    while (got < kReadPerWakeUp) {
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            m_received.append(chunk, n);
            got += n;
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        // A reset ends the exchange as a close does, as Qt's sockets have it.
        if (errno == ECONNRESET)
            ended = true;
        else
            error = errno;
        break;
    }
    const quint64 attempt = m_attempt;
    if (got > 0) {
        emit dataArrival(m_received.size());
        if (attempt != m_attempt)
            return;
    }
    if (error != 0)
        return fail(QStringLiteral("connection to %1 failed: %2")
                        .arg(target(), QString::fromLocal8Bit(std::strerror(error))));
    if (ended) {
        releaseSocket();
        emit closed();
    }
}

} // namespace nimbrel
