// The account at the other end of a loopback TCP connection. On Linux the
// kernel knows the owner of the client's socket and tells it through the
// socket-diagnostics netlink interface (what `ss -e` shows); elsewhere the
// answer is Unsupported. Safe on every thread.
#pragma once

#include "vesk/http/http_server_backend.hpp"

namespace vesk::http {

// `fd` is the server's end of an accepted connection.
backend::Peer loopbackPeer(int fd);

}  // namespace vesk::http
