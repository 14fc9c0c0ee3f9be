// The HTTP/1.1 transport of EmbeddedServer on Boost.Beast: every connection
// is read asynchronously with a deadline for its head and one for its body,
// so a waiting or slow client holds a descriptor and a little memory but
// never a thread; only a route's own work runs on the blocking pool.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "vesk/http/byte_range.hpp"
#include "vesk/http/http_server_backend.hpp"
#include "vesk/http/peer_account.hpp"

namespace vesk::http::backend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kFileChunkBytes = 64 * 1024;
constexpr std::uint64_t kInlineFileBytes = 256 * 1024;
// What is read and dropped after a refusal, so that the answer is not lost
// to a reset, before the connection is closed anyway.
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Decodes "%XX" for route matching and leaves a broken escape as it stands: "/a%20b" becomes "/a
// b", while "%4" and "%zz" stay unchanged. A "+" is kept, and "%2F" turns into a plain "/", so the
// result no longer tells encoded slashes from real ones.
std::string percentDecoded(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

class BeastServer;

// One client connection, carried through a cycle of callbacks: readHead, onHead, route, perhaps
// readBody and runOnPool, answer, answered, and back to readHead or on to closeGracefully. Each
// pending callback holds a shared_ptr to the session, so it lives as long as an operation is in
// progress, and its destructor takes it out of the server's registry.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(BeastServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
    ~Session();

    void start();
    // From any thread: closes the connection when it waits for a request.
    void closeIfIdle();
    bool idle() const { return idle_; }
    std::int64_t idleSince() const { return idleSince_; }

    // Under the server's registry lock.
    std::list<std::weak_ptr<Session>>::iterator slot;
    // False until admit() has stored `slot`; a session dropped at admission is destroyed with it
    // unset, and forget() must then leave the list alone.
    bool registered = false;
    bool evicting = false;

private:
    using Parser = bhttp::request_parser<bhttp::string_body>;

    void readHead();
    void onHead(error_code error);
    void route();
    void readBody();
    void runOnPool(Handler Settings::*handler);
    void answer(Response response, bool keepAlive);
    void writeStringAnswer(const Response& response, bool keepAlive);
    void writeFileAnswer(const Response& response, bool keepAlive);
    void writeFileChunk(std::uint64_t offset, std::uint64_t remaining, bool keepAlive);
    void answered(bool keepAlive);
    void refuse(int status);
    void closeGracefully();
    void drain();
    void setIdle(bool idle);

    BeastServer& server_;
    beast::tcp_stream stream_;
    // Outlives the single request: bytes read beyond one request are the start of the next and
    // must reach the next parser.
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Request request_;
    bool head_ = false;  // the request is a HEAD
    std::atomic<bool> idle_{false};
    std::atomic<std::int64_t> idleSince_{0};  // steady clock ticks
    // The answer being written, kept alive until the write ends.
    std::shared_ptr<void> pending_;
    // Holds the answer's streamOwner while chunks are read from fileFd_; the session itself never
    // closes that descriptor.
    std::shared_ptr<const void> fileOwner_;
    int fileFd_ = -1;
    std::string chunk_;
    std::array<char, 16 * 1024> drainBuffer_{};
    std::size_t drained_ = 0;
};

// Owns the listening socket, the event loops and the pool, and keeps a registry of weak references
// to the sessions. bind() opens the port, listenAfterBind() serves in the calling thread until
// another thread calls stop(), and a later bind() sets up a new context.
class BeastServer final : public Server {
public:
    explicit BeastServer(const Settings& settings) : settings_(settings) {}

    ~BeastServer() override { stop(); }

    const Settings& settings() const { return settings_; }
    asio::thread_pool& pool() { return *pool_; }
    bool stopping() const { return stopping_; }

    // Reports a failure as a number in `error`; a host that is not a literal address gives EINVAL,
    // since no name is looked up. The socket already listens when this returns true, so clients
    // queue in the backlog until listenAfterBind() runs.
    bool bind(const std::string& host, int port, int& error) override {
        // The acceptor and the timer are bound to the old io_context and must go before it is
        // replaced.
        acceptor_.reset();
        retry_.reset();
        io_ = std::make_unique<asio::io_context>(static_cast<int>(settings_.eventThreads));
        stopped_ = false;
        acceptor_ = std::make_unique<tcp::acceptor>(*io_);
        retry_ = std::make_unique<asio::steady_timer>(*io_);
        stopping_ = false;
        error_code parsed;
        const asio::ip::address address = asio::ip::make_address(host, parsed);
        if (parsed) {
            error = EINVAL;
            return false;
        }
        const int family = address.is_v6() ? AF_INET6 : AF_INET;
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            error = errno;
            return false;
        }
        // SO_REUSEADDR only allows a quick restart; SO_REUSEPORT (never set)
        // would let a second server share a busy port.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
            ::listen(fd, settings_.listenBacklog) != 0) {
            error = errno;
            ::close(fd);
            return false;
        }
        error_code assigned;
        acceptor_->assign(address.is_v6() ? tcp::v6() : tcp::v4(), fd, assigned);
        if (assigned) {
            error = assigned.value();
            ::close(fd);
            return false;
        }
        maxConnections_ = connectionBound();
        return true;
    }

    // Blocks until stop(). The calling thread is itself one of the event loops, so eventThreads =
    // 4 starts three more. Returns false without a successful bind(), or after a stop() that came
    // before it.
    bool listenAfterBind() override {
        if (!io_ || !acceptor_->is_open()) return false;
        pool_ = std::make_unique<asio::thread_pool>(settings_.workerThreads);
        // Keeps run() from returning when no operation is pending, so the loops go on until stop()
        // stops the context.
        auto work = asio::make_work_guard(*io_);
        waitForConnections();
        running_ = true;
        std::vector<std::thread> loops;
        for (std::size_t i = 1; i < settings_.eventThreads; ++i) loops.emplace_back([this] { runLoop(); });
        runLoop();
        for (auto& loop : loops) loop.join();
        // Work still on the pool is finished before running_ falls, because stop() waits for that
        // flag and then touches the acceptor.
        pool_->join();
        running_ = false;
        return true;
    }

    bool isRunning() const override { return running_; }

    // Shuts down in order: no new connections, idle sessions closed, busy ones left to finish
    // their answer, then the loops ended. It blocks for all of this, so a call from an event loop
    // or a pool handler would wait for itself. A second call finds stopped_ set and returns.
    void stop() override {
        std::lock_guard serial(stopMutex_);
        if (!io_ || stopped_) return;
        if (!running_) {
            acceptor_.reset();
            retry_.reset();
            io_.reset();
            return;
        }
        // Raised before the idle sessions are closed, so that a session busy at that moment sees
        // it in answer() or readHead() and ends instead of waiting for another request.
        stopping_ = true;
        asio::post(*io_, [this] {
            error_code ignored;
            acceptor_->close(ignored);
            retry_->cancel();
        });
        closeIdleSessions();
        {
            // Sessions leave the list in their destructor, so an empty list means that no request
            // is still on the pool and no answer is still being written.
            std::unique_lock lock(registryMutex_);
            registryEmpty_.wait(lock, [this] { return sessions_.empty(); });
        }
        io_->stop();
        while (running_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop may have stopped before it ran the close posted above; the
        // port must be free when stop returns.
        error_code ignored;
        acceptor_->close(ignored);
        stopped_ = true;
    }

    // Registers a new session; closes the oldest idle one when the bound is
    // reached. False when every connection is busy and this one must go.
    bool admit(const std::shared_ptr<Session>& session) {
        std::vector<std::shared_ptr<Session>> held;
        std::shared_ptr<Session> evict;
        {
            std::lock_guard lock(registryMutex_);
            if (live() >= maxConnections_) {
                evict = oldestIdle(held);
                if (!evict) return false;
                // The victim leaves the list only when it is destroyed; counting it as evicted now
                // lets the newcomer in at once and keeps the next call from choosing it again.
                // With a bound of 100 the list may briefly hold 101 entries while live() gives
                // 100.
                evict->evicting = true;
                ++evicting_;
            }
            sessions_.push_back(session);
            session->slot = std::prev(sessions_.end());
            session->registered = true;
        }
        if (evict) evict->closeIfIdle();
        return true;
    }

    void forget(Session& session) {
        std::lock_guard lock(registryMutex_);
        if (!session.registered) return;
        if (session.evicting) --evicting_;
        sessions_.erase(session.slot);
        if (sessions_.empty()) registryEmpty_.notify_all();
    }

private:
    // A normal return of run() means that the context was stopped; after an exception it is
    // entered again, which asio allows without a restart().
    void runLoop() {
        for (;;) {
            try {
                io_->run();
                return;
            } catch (...) {
                // A handler's failure must not end the loop for every connection.
            }
        }
    }

    // Half the descriptors the process may open, leaving the rest to the
    // commands the requests run.
    std::size_t connectionBound() const {
        // With a soft limit of 1024 the bound is at most 512; with 20 it is at most 16, not 10, as
        // the floor wins. An unlimited or unreadable limit leaves maxConnections as configured.
        rlimit limit{};
        std::size_t bound = settings_.maxConnections;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            bound = std::min<std::size_t>(bound, std::max<std::size_t>(16, limit.rlim_cur / 2));
        }
        return bound;
    }

    std::size_t live() const { return sessions_.size() - evicting_; }

    // Under the registry lock. The sessions looked at are kept in `held`,
    // which the caller releases after the lock: a last reference dropped
    // here would deregister its session under the lock.
    std::shared_ptr<Session> oldestIdle(std::vector<std::shared_ptr<Session>>& held) {
        std::shared_ptr<Session> oldest;
        for (const auto& weak : sessions_) {
            std::shared_ptr<Session> session = weak.lock();
            if (!session) continue;
            held.push_back(session);
            if (session->evicting || !session->idle()) continue;
            if (!oldest || session->idleSince() < oldest->idleSince()) oldest = session;
        }
        return oldest;
    }

    void closeIdleSessions() {
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard lock(registryMutex_);
            for (const auto& weak : sessions_) {
                if (auto session = weak.lock()) sessions.push_back(std::move(session));
            }
        }
        for (const auto& session : sessions) session->closeIfIdle();
    }

    // Waits for readiness only and leaves the accept to accept4(), which can set the descriptor's
    // flags. One wait is pending at a time: acceptReady() arms the next one when it has emptied
    // the queue, or the retry timer does.
    void waitForConnections() {
        acceptor_->async_wait(tcp::acceptor::wait_read, [this](error_code error) {
            if (error || stopping_) return;
            acceptReady();
        });
    }

    // Accepts everything queued, with close-on-exec set atomically: commands
    // started by requests may launch helper processes, which must not keep
    // connections open.
    void acceptReady() {
        for (;;) {
            const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    {
                        // The order matters: locals are destroyed in reverse, so the lock,
                        // declared last, is released before these references are dropped, and a
                        // ~Session can lock the registry again.
                        std::vector<std::shared_ptr<Session>> held;
                        std::shared_ptr<Session> evict;
                        std::lock_guard lock(registryMutex_);
                        evict = oldestIdle(held);
                        if (evict) {
                            evict->evicting = true;
                            ++evicting_;
                        }
                        if (evict) asio::post(*io_, [evict] { evict->closeIfIdle(); });
                    }
                    // The connection that could not be accepted stays queued and keeps the socket
                    // readable, so waiting for readiness at once would spin.
                    retry_->expires_after(kAcceptRetryDelay);
                    retry_->async_wait([this](error_code error) {
                        if (!error && !stopping_) waitForConnections();
                    });
                    return;
                }
                break;
            }
            // Answers go out in more than one write; without this the second
            // waits for the client's delayed acknowledgement.
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Each connection gets its own strand, since several threads may run the loop and a
            // session's callbacks must not overlap.
            tcp::socket socket(asio::make_strand(*io_));
            error_code assigned;
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, assigned);
            if (assigned) {
                ::close(fd);
                continue;
            }
            auto session = std::make_shared<Session>(*this, std::move(socket));
            if (!admit(session)) continue;  // every connection busy: this one is dropped
            session->start();
        }
        waitForConnections();
    }

    Settings settings_;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> retry_;
    std::unique_ptr<asio::thread_pool> pool_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::mutex stopMutex_;
    std::size_t maxConnections_ = 0;

    // Guards sessions_, evicting_ and each session's slot, registered and evicting.
    std::mutex registryMutex_;
    std::condition_variable registryEmpty_;
    // Weak, so that the registry does not keep a session alive; a list, so that the iterator in
    // `slot` stays valid while other entries come and go.
    std::list<std::weak_ptr<Session>> sessions_;
    std::size_t evicting_ = 0;
};

Session::~Session() { server_.forget(*this); }

// Moves onto the session's strand before touching the stream, then asks admitConnection before a
// single byte is read. A refusal is answered without a request and closes the connection; an
// exception counts as a refusal, with the answer filled in by onFailure.
void Session::start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        const Peer peer = loopbackPeer(self->stream_.socket().native_handle());
        Response refusal;
        bool admitted = true;
        try {
            admitted = self->server_.settings().admitConnection(peer, refusal);
        } catch (...) {
            admitted = false;
            self->server_.settings().onFailure(std::current_exception(), refusal);
        }
        if (!admitted) {
            self->answer(std::move(refusal), false);
            return;
        }
        self->readHead();
    });
}

void Session::setIdle(bool idle) {
    // The time is stored before the flag, so that a thread which sees the flag set by this call
    // also sees its time.
    if (idle) idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
    idle_ = idle;
}

void Session::closeIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        // Checked again on the strand: since the caller looked, a request may have arrived, and
        // closing now would cut off its answer.
        if (!self->idle_) return;
        error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.close();
    });
}

// Begins each request with a new parser and an empty Request while buffer_ stays, so a pipelined
// request already received is parsed without waiting for the network.
void Session::readHead() {
    if (server_.stopping()) {
        closeGracefully();
        return;
    }
    const Settings& settings = server_.settings();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(settings.maxHeadBytes));
    // The body's own limit is set once its route is known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_ = Request();
    // The session counts as idle until its head is complete, so one that sends its head slowly can
    // also be evicted.
    setIdle(true);
    // One deadline for the whole head, however slowly its bytes arrive.
    stream_.expires_after(settings.headTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code error, std::size_t) { self->onHead(error); });
}

// Turns a failed read into one of three ends: an oversized head gets 431, a closed, timed out or
// cancelled connection is dropped without an answer, and any other failure is taken as malformed
// input and gets 400.
void Session::onHead(error_code error) {
    setIdle(false);
    if (error == bhttp::error::header_limit) return refuse(431);
    if (error == bhttp::error::end_of_stream || error == beast::error::timeout || error == asio::error::operation_aborted ||
        error == asio::error::connection_reset || error == asio::error::eof) {
        stream_.close();
        return;
    }
    if (error) return refuse(400);
    const auto& header = parser_->get();
    std::size_t fields = 0;
    for (auto it = header.begin(); it != header.end(); ++it) ++fields;
    if (fields > server_.settings().maxHeaderFields) return refuse(431);

    request_.method = std::string(header.method_string());
    request_.target = std::string(header.target());
    const std::string_view target(header.target().data(), header.target().size());
    // Only the part before "?" is decoded; without one, find() gives npos and substr() takes the
    // whole target. "/a%20b?x=%20" yields "/a b", while request_.target keeps the raw text.
    request_.path = percentDecoded(target.substr(0, target.find('?')));
    // Looks the field up in the parser, not in a copy, so it works only until the next readHead()
    // replaces the parser. Capturing a shared_ptr here would make the session own itself through
    // request_.
    request_.header = [this](const std::string& name) -> std::optional<std::string> {
        const auto& fields = parser_->get();
        auto it = fields.find(name);
        if (it == fields.end()) return std::nullopt;
        return std::string(it->value());
    };
    route();
}

// The callbacks called directly here run on the event loop, where a slow one delays other
// connections; assets and run go to the pool. The `true` passed to answer() is only a wish, which
// answer() drops when the client or the state of the request calls for a close.
void Session::route() {
    const Settings& settings = server_.settings();
    const auto method = parser_->get().method();
    head_ = method == bhttp::verb::head;
    const bool get = method == bhttp::verb::get || head_;
    Response response;
    try {
        if (settings.preRouting(request_, response)) return answer(std::move(response), true);
        if (request_.path == "/api/run" && method == bhttp::verb::post) {
            // admitRun is asked before the body is read, so a refused run costs no upload; the
            // unread body then makes answer() close the connection.
            if (settings.admitRun(request_, response)) return answer(std::move(response), true);
            return readBody();
        }
        if (!get) {
            settings.refusal(method == bhttp::verb::post ? 404 : 405, response);
            if (method != bhttp::verb::post) response.headers.emplace_back("Allow", "GET, HEAD, POST");
            return answer(std::move(response), true);
        }
        if (request_.path == "/health") {
            settings.health(request_, response);
            return answer(std::move(response), true);
        }
        if (request_.path.rfind("/assets/", 0) == 0) return runOnPool(&Settings::assets);
        settings.page(request_, response);
    } catch (...) {
        response = Response();
        settings.onFailure(std::current_exception(), response);
    }
    answer(std::move(response), true);
}

// Settles the size first: a declared length above the limit is refused unread, and the parser's
// own limit catches a chunked body that declares none. With a limit of 1000, "Content-Length:
// 1001" gets 413 here. bodyTimeout covers the interim answer and the whole body together.
void Session::readBody() {
    const Settings& settings = server_.settings();
    const auto length = parser_->content_length();
    if (length && *length > settings.maxRequestBodyBytes) return refuse(413);
    parser_->body_limit(settings.maxRequestBodyBytes);
    stream_.expires_after(settings.bodyTimeout);
    auto readWhole = [self = shared_from_this()] {
        bhttp::async_read(self->stream_, self->buffer_, *self->parser_, [self](error_code error, std::size_t) {
            if (error == bhttp::error::body_limit) return self->refuse(413);
            if (error) {
                self->stream_.close();
                return;
            }
            self->request_.body = std::move(self->parser_->get().body());
            self->runOnPool(&Settings::run);
        });
    };
    // Such a client may hold its body back until it gets the interim 100, so that is written
    // first; the size check above has already passed by then.
    const auto expect = parser_->get().find(bhttp::field::expect);
    if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
        auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
        pending_ = interim;
        bhttp::async_write(stream_, *interim, [self = shared_from_this(), readWhole](error_code error, std::size_t) {
            if (error) {
                self->stream_.close();
                return;
            }
            readWhole();
        });
        return;
    }
    readWhole();
}

// `handler` names one of the blocking callbacks in Settings. While it runs, no read is pending and
// idle_ is false, so the captured `self` is what keeps the session alive, and closeIfIdle() leaves
// it alone.
void Session::runOnPool(Handler Settings::*handler) {
    asio::post(server_.pool(), [self = shared_from_this(), handler] {
        const Settings& settings = self->server_.settings();
        Response response;
        try {
            (settings.*handler)(self->request_, response);
        } catch (...) {
            response = Response();
            settings.onFailure(std::current_exception(), response);
        }
        // Written from here: nothing else acts on the connection while its
        // request is on the pool, and a hop back to the event loop would cost
        // a thread wake-up before the first byte of every answer.
        self->answer(std::move(response), true);
    });
}

void Session::refuse(int status) {
    Response response;
    server_.settings().refusal(status, response);
    answer(std::move(response), false);
}

// The connection stays open only if the caller, the client, the callback's headers and the server
// all allow it. A POST to an unknown path with 10 unread body bytes is thus closed even though
// route() passed true.
void Session::answer(Response response, bool keepAlive) {
    bool asked = !parser_ || parser_->get().keep_alive();
    for (const auto& [name, value] : response.headers) {
        if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) keepAlive = false;
    }
    // A body left unread would be taken for the next request.
    if (parser_ && !parser_->is_done()) keepAlive = false;
    keepAlive = keepAlive && asked && !server_.stopping();
    stream_.expires_after(server_.settings().writeTimeout);
    if (response.streamSize && response.streamFd >= 0) return writeFileAnswer(response, keepAlive);
    writeStringAnswer(response, keepAlive);
}

template <class Message>
void copyHeaders(const Response& response, Message& message) {
    for (const auto& [name, value] : response.headers) {
        // The message gets its Connection field from keep_alive(), which must match what the
        // session then does. insert() rather than set() keeps repeated names, such as two
        // Set-Cookie fields.
        if (beast::iequals(name, "Connection")) continue;
        message.insert(name, value);
    }
}

void Session::writeStringAnswer(const Response& response, bool keepAlive) {
    // A status of -1 stands for none set and goes out as 200.
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status == -1 ? 200 : response.status), 11);
    copyHeaders(response, *message);
    if (response.contentType) message->set(bhttp::field::content_type, *response.contentType);
    message->body() = response.body;
    message->keep_alive(keepAlive);
    // Sets Content-Length from the body, so it has to follow the body's assignment; a HEAD answer
    // reports the same length although only the header is written.
    message->prepare_payload();
    // async_write keeps only a reference to the message, so pending_ must hold it until the
    // callback runs.
    pending_ = message;
    auto done = [self = shared_from_this(), keepAlive](error_code error, std::size_t) {
        self->pending_.reset();
        if (error) {
            self->stream_.close();
            return;
        }
        self->answered(keepAlive);
    };
    if (head_) {
        auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*message);
        pending_ = std::make_shared<std::pair<decltype(message), decltype(serializer)>>(message, serializer);
        bhttp::async_write_header(stream_, *serializer, std::move(done));
        return;
    }
    bhttp::async_write(stream_, *message, std::move(done));
}

void Session::writeFileAnswer(const Response& response, bool keepAlive) {
    const std::uint64_t size = *response.streamSize;
    const ByteRangeAnswer range = answerRange(request_.header("Range"), size);
    // A validator the answer does not carry can never match, so the whole file is sent.
    const bool conditional = request_.header("If-Range").has_value();
    auto message = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(response.status == -1 ? 200 : response.status), 11);
    copyHeaders(response, *message);
    message->set(bhttp::field::accept_ranges, "bytes");
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (!conditional && range.kind == ByteRangeAnswer::Kind::Unsatisfiable) {
        Response refused;
        refused.headers = response.headers;
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        server_.settings().refusal(416, refused);
        return writeStringAnswer(refused, keepAlive);
    }
    if (!conditional && range.kind == ByteRangeAnswer::Kind::Partial) {
        first = range.first;
        length = range.length;
        message->result(bhttp::status::partial_content);
        message->set(bhttp::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(first + length - 1) + "/" + std::to_string(size));
    }
    if (response.contentType) message->set(bhttp::field::content_type, *response.contentType);
    if (length <= kInlineFileBytes && !head_) {
        // Small answers go out in one write, head and body together.
        std::string body(static_cast<std::size_t>(length), '\0');
        std::size_t read = 0;
        while (read < body.size()) {
            const ssize_t n = ::pread(response.streamFd, body.data() + read, body.size() - read,
                                      static_cast<off_t>(first + read));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            read += static_cast<std::size_t>(n);
        }
        if (read == body.size()) {
            Response whole;
            whole.status = static_cast<int>(message->result_int());
            for (const auto& field : *message) {
                whole.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            whole.body = std::move(body);
            return writeStringAnswer(whole, keepAlive);
        }
        // The file shrank: the answer cannot be completed.
        stream_.close();
        return;
    }
    message->content_length(length);
    message->keep_alive(keepAlive);
    // `response` ends with the caller, while the chunks are sent later from callbacks, so the
    // owner and the descriptor are taken over here.
    fileOwner_ = response.streamOwner;
    fileFd_ = response.streamFd;
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
    pending_ = std::make_shared<std::pair<decltype(message), decltype(serializer)>>(message, serializer);
    bhttp::async_write_header(stream_, *serializer,
                              [self = shared_from_this(), first, length, keepAlive](error_code error, std::size_t) {
                                  self->pending_.reset();
                                  if (error) {
                                      self->fileOwner_.reset();
                                      self->stream_.close();
                                      return;
                                  }
                                  if (self->head_) {
                                      self->fileOwner_.reset();
                                      return self->answered(keepAlive);
                                  }
                                  self->writeFileChunk(first, length, keepAlive);
                              });
}

// Sends one piece and is called again from the write's callback until nothing remains: 300 KiB go
// out as four pieces of 64 KiB and one of 44 KiB. It never reads past `remaining`, so a file that
// grows meanwhile does not exceed the announced length.
void Session::writeFileChunk(std::uint64_t offset, std::uint64_t remaining, bool keepAlive) {
    if (remaining == 0) {
        fileOwner_.reset();
        return answered(keepAlive);
    }
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunkBytes)));
    const ssize_t n = ::pread(fileFd_, chunk_.data(), chunk_.size(), static_cast<off_t>(offset));
    if (n <= 0) {
        // The file shrank: the answer cannot be completed, and the connection
        // cannot carry another.
        fileOwner_.reset();
        stream_.close();
        return;
    }
    chunk_.resize(static_cast<std::size_t>(n));
    // Renewed for each piece, so writeTimeout limits a stalled client and not the total time of a
    // long download.
    stream_.expires_after(server_.settings().writeTimeout);
    asio::async_write(stream_, asio::buffer(chunk_),
                      [self = shared_from_this(), offset, remaining, keepAlive](error_code error, std::size_t written) {
                          if (error) {
                              self->fileOwner_.reset();
                              self->stream_.close();
                              return;
                          }
                          self->writeFileChunk(offset + written, remaining - written, keepAlive);
                      });
}

void Session::answered(bool keepAlive) {
    if (keepAlive) return readHead();
    closeGracefully();
}

void Session::closeGracefully() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(kDrainTimeout);
    drain();
}

// Reads what the client still sends until it closes, so that closing with
// unread data does not reset the connection before the answer is read.
void Session::drain() {
    stream_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](error_code error, std::size_t n) {
        self->drained_ += n;
        // The client's regular end of stream also arrives as an error here. With reads of at most
        // 16 KiB, a client that never stops is cut off a little past 4 MiB, or earlier by the
        // single deadline set in closeGracefully().
        if (error || self->drained_ > kDrainBytes || self->server_.stopping()) {
            self->stream_.close();
            return;
        }
        self->drain();
    });
}

}  // namespace

std::unique_ptr<Server> createServer(const Settings& settings) { return std::make_unique<BeastServer>(settings); }

}  // namespace vesk::http::backend
