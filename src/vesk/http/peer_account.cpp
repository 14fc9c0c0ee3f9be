/*
 * Finds out which user owns the client's end of a loopback TCP connection, given the server's end.
 * On Linux the connection's two addresses are swapped into a diagnostics request, which goes to
 * the kernel over a netlink socket opened for this one call. The replies are then scanned until
 * one carries both ports, and its user id becomes the answer. A step that fails on the way ends
 * the lookup with Unknown. Nothing is kept between calls.
 */
#include "vesk/http/peer_account.hpp"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vesk::http {

#ifdef __linux__

namespace {

// Closes the descriptor on each return path of loopbackPeer. A negative value, left by a failed
// socket call, is not passed to close.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills the diagnostics id from the client's point of view: its own address
// and port are the source, the server's the destination.
bool clientSocketId(int fd, inet_diag_req_v2& request) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        local.ss_family != remote.ss_family) {
        return false;
    }
    request.sdiag_family = static_cast<__u8>(local.ss_family);
    if (local.ss_family == AF_INET) {
        // On an accepted connection getsockname gives the server's address and getpeername the
        // client's. With the server on port 8080 and the client on 50000, the source port becomes
        // 50000 and the destination 8080. Ports and addresses are copied as they are, because the
        // diagnostics id uses network byte order too.
        const auto& server = reinterpret_cast<const sockaddr_in&>(local);
        const auto& client = reinterpret_cast<const sockaddr_in&>(remote);
        request.id.idiag_sport = client.sin_port;
        request.id.idiag_dport = server.sin_port;
        std::memcpy(request.id.idiag_src, &client.sin_addr, sizeof client.sin_addr);
        std::memcpy(request.id.idiag_dst, &server.sin_addr, sizeof server.sin_addr);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        const auto& server = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& client = reinterpret_cast<const sockaddr_in6&>(remote);
        request.id.idiag_sport = client.sin6_port;
        request.id.idiag_dport = server.sin6_port;
        std::memcpy(request.id.idiag_src, &client.sin6_addr, sizeof client.sin6_addr);
        std::memcpy(request.id.idiag_dst, &server.sin6_addr, sizeof server.sin6_addr);
        return true;
    }
    return false;
}

}  // namespace

backend::Peer loopbackPeer(int fd) {
    backend::Peer unknown{backend::Peer::Kind::Unknown, 0};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag this asks about one exact connection, not for a list of sockets.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The kernel's cookie for the client's socket is not known here, so the socket is looked up by
    // its addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!clientSocketId(fd, message.request)) return unknown;

    const Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0) return unknown;
    sockaddr_nl kernel{};
    // The port id stays zero, which addresses the message to the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return unknown;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(diag.fd, buffer, sizeof buffer, 0);
        // A signal that interrupts the wait only repeats it; any other error ends the lookup.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return unknown;
        auto length = static_cast<unsigned int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // A lookup that finds no socket is reported as an error message, so it also ends as
            // Unknown.
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return unknown;
            // The length is checked before the cast below, since a shorter message would be read
            // past its payload.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The client's own socket, not a listener or the server's end.
            if (socket->id.idiag_sport != message.request.id.idiag_sport ||
                socket->id.idiag_dport != message.request.id.idiag_dport) {
                continue;
            }
            return {backend::Peer::Kind::Known, static_cast<uid_t>(socket->idiag_uid)};
        }
    }
}

#else

backend::Peer loopbackPeer(int) { return {backend::Peer::Kind::Unsupported, 0}; }

#endif

}  // namespace vesk::http
