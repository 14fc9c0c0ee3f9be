/*
 * Checks the HTTP client for managed runtimes against a real server inside the test process. The
 * server reflects each request in its answer and remembers the client ports it saw, so tests can
 * tell both what was sent and how many connections carried it. Every test creates its own server
 * and client; the tests cover connection reuse, sharing between threads, JSON payload text, and
 * how transport failures and missing arguments are reported.
 */
#include "vesk/infra/runtime/managed_runtime_http.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

// A loopback server that echoes what it received and counts connections.
class EchoServer {
public:
    EchoServer() {
        // A high limit keeps the server from closing a busy connection itself, which would look
        // like failed reuse. The thread test alone sends 120 requests.
        server_.set_keep_alive_max_count(1000);
        server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            // An unusual success code shows that the client passes the status through instead of
            // assuming 200.
            res.status = 201;
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
            std::lock_guard lock(mutex_);
            // Each open client connection has its own remote port, so the set's size is the number
            // of connections and repeated requests on one add nothing. Handlers run on server
            // threads, hence the lock. The insert happens before the answer is sent, so a client
            // that has its response can already count it.
            remotePorts_.insert(req.remote_port);
        });
        server_.Get("/probe", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 503;
            res.set_content(req.method + "|" + req.body, "text/plain");
        });
        server_.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Longer than the 100 ms timeout used by the failure test, so the client has to give
            // up first.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            res.set_content("late", "text/plain");
        });
        // Binding before the thread starts makes the port known by the time the constructor
        // returns, so endpoint() needs no lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer() {
        // stop() makes the accept loop return and join() then waits for it. Destroying a thread
        // that is still joinable would terminate the program.
        server_.stop();
        thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return remotePorts_.size();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Destroyed before thread_, as is the set below. That works because the destructor has already
    // joined the thread by then.
    std::mutex mutex_;
    std::set<int> remotePorts_;
};

TEST(ManagedRuntimeHttpTest, PostsJsonAndReusesTheConnection) {
    EchoServer server;
    auto client = ManagedRuntimeHttp::newClient();
    for (int i = 0; i < 3; ++i) {
        const auto response = ManagedRuntimeHttp::postJson(client.get(), server.endpoint(), "/echo",
                                                           JsonPayload::ofText(R"({"a":"é"})"), std::chrono::seconds(5));
        EXPECT_EQ(response.statusCode, 201);
        // The content type must be exactly application/json with no charset suffix, and the
        // non-ASCII character must come back byte for byte.
        EXPECT_EQ(response.body, R"(application/json|{"a":"é"})");
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST(ManagedRuntimeHttpTest, GetOnAHandleThatPostedSendsNoBody) {
    EchoServer server;
    auto client = ManagedRuntimeHttp::newClient();
    ManagedRuntimeHttp::postJson(client.get(), server.endpoint(), "/echo", JsonPayload::ofText(R"({"a":1})"),
                                 std::chrono::seconds(5));
    // The pooled handle that just posted serves the probe.
    const auto response = ManagedRuntimeHttp::get(client.get(), server.endpoint(), "/probe", std::chrono::seconds(5));
    // An error status is an ordinary response and does not throw; only a failed transport does.
    EXPECT_EQ(response.statusCode, 503);
    // Nothing may follow the bar. A body or method left over from the earlier POST on the same
    // handle would show up here.
    EXPECT_EQ(response.body, "GET|");
    EXPECT_THROW(ManagedRuntimeHttp::get(client.get(), "", "/probe", std::chrono::seconds(5)), support::MissingValue);
}

TEST(ManagedRuntimeHttpTest, ThreadsShareOneClientWithoutMixingAnswers) {
    EchoServer server;
    auto client = ManagedRuntimeHttp::newClient();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The pair of t and i is unique among the 120 requests, so an answer delivered to
                // the wrong thread or call cannot match its own body.
                const std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
                const auto response = ManagedRuntimeHttp::postJson(client.get(), server.endpoint(), "/echo",
                                                                   JsonPayload::ofText(body), std::chrono::seconds(5));
                if (response.body != "application/json|" + body) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(server.connections(), 6u);  // idle connections are reused, never more than one per thread
}

TEST(ManagedRuntimeHttpTest, WritesTreesAndRecordsCompactly) {
    struct Record {
        // A record needs only this method and no base class to be used as a payload.
        void writeJson(support::JsonWriter& w) const { w.beginObject().field("x", 0.5).endObject(); }
    };
    EXPECT_EQ(JsonPayload(Record{}).text(), R"({"x":0.5})");
    // The spaces in the parsed text are gone, because a tree is written out again and not copied
    // from its source.
    EXPECT_EQ(JsonPayload(support::Json::parse(R"({ "b" : [1, 2] })")).text(), R"({"b":[1,2]})");
}

TEST(ManagedRuntimeHttpTest, TransportFailuresAreIoErrors) {
    EchoServer server;
    auto client = ManagedRuntimeHttp::newClient();
    EXPECT_THROW(ManagedRuntimeHttp::postJson(client.get(), server.endpoint(), "/slow", JsonPayload::ofText("{}"),
                                              std::chrono::milliseconds(100)),
                 support::IoError);
    // A port nobody listens on: the echo server's, once it is gone.
    std::string closed;
    {
        // The inner scope ends the server before its address is used, so the connection is refused
        // instead of timing out.
        EchoServer gone;
        closed = gone.endpoint();
    }
    EXPECT_THROW(ManagedRuntimeHttp::postJson(client.get(), closed, "/echo", JsonPayload::ofText("{}"),
                                              std::chrono::seconds(2)),
                 support::IoError);
    // The endpoint is also dead, so MissingValue instead of IoError shows that the client pointer
    // is checked before any connection is tried.
    EXPECT_THROW(ManagedRuntimeHttp::postJson(nullptr, closed, "/echo", JsonPayload::ofText("{}"),
                                              std::chrono::seconds(2)),
                 support::MissingValue);
}

}  // namespace
}  // namespace vesk::infra
