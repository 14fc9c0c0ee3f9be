/*
 * Starts real servers on a loopback port over a temporary project and talks to them with an HTTP
 * client, from start and stop to a busy port, parallel clients and an oversized body. The fixture
 * wires a config store, a workspace and the controllers together, and server() builds a server on
 * top of them. Servers made in one test share the controllers and the port, which the restart and
 * busy port tests rely on. The last test needs no server and checks only the JSON form of the
 * health record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <httplib.h>

#include "common/file_io.hpp"
#include "common/loopback_port.hpp"
#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/cli/server/server_command.hpp"
#include "vesk/http/embedded_server.hpp"

namespace vesk::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An in-process server over one project, with a run endpoint that echoes
// the argument vector it would run.
class EmbeddedServerTest : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse, and later initializers use
    // earlier members, so the order of these declarations matters.
    testing::TempTree scratch;
    app::WorkspaceResolver resolver{{}, scratch.root(), scratch.root(), [](const std::string&) {}};
    app::ActiveWorkspace workspace{resolver};
    testing::MemoryConfigStore configStore{domain::VeskConfig(
        1, {domain::ProjectConfig(domain::ProjectName("docs"), scratch / "docs", {"**"}, {}, true, true)}, {})};
    HealthController health;
    WebController web{configStore, workspace};
    RpcRunner rpcRunner{[](const std::vector<std::string>& args, app::Invocation& invocation) {
        // The bar after each argument shows where it ends, so "a b" can be seen to arrive as one
        // argument.
        for (const auto& arg : args) invocation.out() << arg << "|";
        return 0;
    }};
    RunController run{rpcRunner};
    // The port is picked once per fixture, so every server() call in a test aims at the same one.
    HttpServerConfiguration configuration{"127.0.0.1", testing::unusedPort()};

    void SetUp() override {
        workspace.selectWorkspace(std::nullopt);
        testing::writeFile(scratch / "docs" / "small.txt", "small\n");
    }

    // Returns a new server that is not yet started. It works on the fixture's controllers, so it
    // must not outlive the fixture; a local in the test body meets that.
    std::unique_ptr<EmbeddedServer> server() {
        return std::make_unique<EmbeddedServer>(configuration, health, web, run, "web");
    }
};

TEST_F(EmbeddedServerTest, ServesStopsAndFreesThePort) {
    auto embedded = server();
    EXPECT_FALSE(embedded->isRunning());
    embedded->start();
    EXPECT_TRUE(embedded->isRunning());
    EXPECT_EQ(embedded->uri(), "http://127.0.0.1:" + std::to_string(configuration.port()));

    httplib::Client client("127.0.0.1", configuration.port());
    auto healthAnswer = client.Get("/health");
    ASSERT_TRUE(healthAnswer);
    HealthController::HealthResponse read =
        HealthController::HealthResponse::fromJson(support::parseJsonStrict(healthAnswer->body));
    EXPECT_EQ(read.status, "UP");
    EXPECT_GE(read.uptime, 0);
    // The dotted command becomes two arguments, search and lexical. The runner puts --no-color in
    // front, and the request's own arguments follow a -- separator.
    auto runAnswer = client.Post("/api/run", R"({"command":"search.lexical","args":["a b"]})", "application/json");
    ASSERT_TRUE(runAnswer);
    EXPECT_THAT(runAnswer->body, HasSubstr(R"("stdout":"--no-color|search|lexical|--|a b|")"));

    embedded->stop();
    embedded->stop();  // harmless
    EXPECT_FALSE(embedded->isRunning());
    // The port is free again at once.
    auto again = server();
    // Binding would fail here if stop() had left the listening socket open.
    EXPECT_NO_THROW(again->start());
    again->stop();
}

TEST_F(EmbeddedServerTest, ABusyPortFailsWithTheBindErrorAsCause) {
    auto first = server();
    first->start();
    // Built from the same configuration, so its port is already held by the first server.
    auto second = server();
    try {
        second->start();
        FAIL() << "a second server started on a busy port";
    } catch (const HttpServerStartException&) {
        // The current exception exists only inside the handler. The bind error is looked for
        // behind the start exception, which is the type actually caught.
        EXPECT_TRUE(cli::ServerCommand::causedByBindException(std::current_exception()));
    }
    EXPECT_FALSE(second->isRunning());
    first->stop();
}

TEST_F(EmbeddedServerTest, LargeFilesArriveWholeAndConcurrentClientsAllSucceed) {
    std::string large;
    // The loop ends on the text's size, not on i. Running numbers make a lost, repeated or swapped
    // chunk show up when the bodies are compared.
    for (int i = 0; large.size() < 300'000; ++i) large += std::to_string(i) + ",";
    testing::writeFile(scratch / "docs" / "large.csv", large);
    auto embedded = server();
    embedded->start();

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c) {
        // The loop variable c is captured by value because it changes while the threads run.
        // Everything else is captured by reference, which holds because all threads are joined
        // before those locals go away.
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", configuration.port());
            for (int i = 0; i < 10; ++i) {
                bool ok = false;
                // Even and odd clients start with different requests, so file downloads and runs
                // overlap. The 12 clients send 10 requests each, 60 of either kind.
                if ((c + i) % 2 == 0) {
                    auto answer = client.Get("/assets/docs/large.csv");
                    ok = answer && answer->status == 200 && answer->body == large &&
                         answer->get_header_value("Content-Type") == "text/csv";
                } else {
                    auto answer = client.Post("/api/run", R"({"command":"status"})", "application/json");
                    ok = answer && answer->status == 200 && answer->body.find("\"success\":true") != std::string::npos;
                }
                // Threads only raise the atomic counter; the one assertion on it follows the
                // joins.
                if (!ok) ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures, 0);

    httplib::Client client("127.0.0.1", configuration.port());
    // One byte above the limit must be answered with status 413, not with a dropped connection.
    auto oversized = client.Post("/api/run", std::string(EmbeddedServer::kMaxRequestBodyBytes + 1, ' '), "application/json");
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->status, 413);
    embedded->stop();
}

// The large uptime does not fit in 32 bits, so a narrowed field would fail the round trip. An
// absent status must come back absent, not as an empty string.
TEST(HealthResponseTest, TheJsonFormReadsBackIntoTheSameRecord) {
    for (const HealthController::HealthResponse& response :
         {HealthController::HealthResponse{"UP", 0}, HealthController::HealthResponse{"UP", 86'400'000'000},
          HealthController::HealthResponse{std::nullopt, 3}}) {
        support::JsonWriter json;
        response.writeJson(json);
        EXPECT_EQ(HealthController::HealthResponse::fromJson(support::parseJsonStrict(json.str())), response) << json.str();
    }
    support::JsonWriter json;
    HealthController::HealthResponse{std::nullopt, 3}.writeJson(json);
    EXPECT_EQ(json.str(), R"({"status":null,"uptime":3})");
    // All four texts are well-formed JSON, yet a wrong root type, a wrong field type, a fractional
    // uptime and an extra property each raise the parse error.
    for (const char* bad : {R"([])", R"({"status":1,"uptime":1})", R"({"status":"UP","uptime":1.5})",
                            R"({"status":"UP","uptime":1,"extra":true})"}) {
        EXPECT_THROW(HealthController::HealthResponse::fromJson(support::parseJsonStrict(bad)), support::JsonParseError)
            << bad;
    }
}

}  // namespace
}  // namespace vesk::http
