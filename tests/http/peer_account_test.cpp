/*
 * Checks that loopbackPeer, given the accepted end of a loopback TCP connection, reports the user
 * id that owns the client's socket. The first test connects as the current account and then, when
 * run as root, from a forked child that has switched to another account. The second test passes a
 * socket that is not TCP and expects an unknown peer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vesk/http/peer_account.hpp"

namespace vesk::http {
namespace {

// Owns a listening socket on 127.0.0.1. The port stays 0 at bind, so the kernel picks a free one,
// and getsockname writes it back into address_ for connect() to use.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    ~Listener() { ::close(fd_); }

    // The caller owns the returned descriptor; -1 means the connection failed.
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

TEST(PeerAccountTest, TheKernelNamesTheAccountOfTheClientsSocket) {
    Listener listener;
    const int client = listener.connect();
    ASSERT_GE(client, 0);
    // One thread can connect first and accept afterwards, because the kernel completes the
    // connection in the listen queue.
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    const backend::Peer own = loopbackPeer(server);
    EXPECT_EQ(own.kind, backend::Peer::Kind::Known);
    EXPECT_EQ(own.uid, ::geteuid());
    ::close(server);
    ::close(client);

    if (::geteuid() != 0) GTEST_SKIP() << "another account needs root to connect as it";
    // A socket made by another account, even when handed to this process.
    int pair[2];
    // The pair holds the child back: it blocks in read until the parent writes a byte, so its
    // client socket is still open while the parent asks who owns it.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since the process may no longer change it once it has given up
        // root. Exit code 2 means the switch failed and 3 that the connection did.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int fd = listener.connect();
        char done = 0;
        ::read(pair[1], &done, 1);
        ::_exit(fd >= 0 ? 0 : 3);
    }
    const int other = listener.accept();
    ASSERT_GE(other, 0);
    const backend::Peer nobody = loopbackPeer(other);
    EXPECT_EQ(nobody.kind, backend::Peer::Kind::Known);
    EXPECT_EQ(nobody.uid, 65534u);
    ::write(pair[0], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(other);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PeerAccountTest, ASocketThatIsNotTcpHasNoKnownAccount) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(loopbackPeer(pair[0]).kind, backend::Peer::Kind::Unknown);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace vesk::http
