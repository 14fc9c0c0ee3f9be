#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <httplib.h>

#include "common/model_ports_lock.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"
#include "e2e/server_process.hpp"
#include "vesk/support/json.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using support::Json;

// Only the common beginning of the usage texts: it matches both `Usage: vesk server [` and `Usage:
// vesk server http`. Cases that must tell the two apart spell out the longer form.
constexpr const char* kUsage = "Usage: vesk server";

// Waits, bounded, until `condition` holds; the condition is what the test
// asserts, the bound only keeps a broken server from hanging the suite.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds bound = std::chrono::seconds(5)) {
    // The steady clock keeps the bound right even if the system time is changed while a test
    // waits.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline catches a condition that became true during the final
    // sleep. It also means the condition runs at least once, even with a bound of zero, so it must
    // be cheap to repeat and free of side effects.
    return condition();
}

// Joins the text of all `.log` files below the state folder. The order in which a directory is
// walked is unspecified, so callers may search the result for a phrase but must not rely on the
// order of lines from different files. The folder has to exist already, because the iterator
// throws otherwise.
std::string readLogs(const fs::path& stateHome) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(stateHome)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log") text += readFile(entry.path());
    }
    return text;
}

// ---------------------------------------------------------------------------
// The command: options, announcement, busy port, termination, automatic sync.

class ServerCommandE2e : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no test here sees the configuration
    // or logs of another.
    E2eHome home;
};

// Checks both ends of the range, 1 to 65535, from just outside: 0 and 65536 fail, as do -1 and
// 70000 behind `http`. In the fourth case the port before `http` is valid, which shows that the
// one behind it is checked as well. In the fifth, `http` is taken as the value of `--port` and not
// as the subcommand.
TEST_F(ServerCommandE2e, PortOutsideTheRangeOrNotANumberIsAUsageError) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // Tells which usage text is shown. The bracket in `Usage: vesk server [` rules out the
        // text of `vesk server http`, which would otherwise match too.
        std::string usage;
    };
    const std::vector<Case> cases = {
        {{"server", "--port", "0"}, "INVALID_REQUEST: `--port` must be between 1 and 65535.", "Usage: vesk server ["},
        {{"server", "--port", "65536"}, "INVALID_REQUEST: `--port` must be between 1 and 65535.", "Usage: vesk server ["},
        {{"server", "http", "--port", "-1"}, "INVALID_REQUEST: `--port` must be between 1 and 65535.",
         "Usage: vesk server http"},
        {{"server", "--port", "1", "http", "--port", "70000"}, "INVALID_REQUEST: `--port` must be between 1 and 65535.",
         "Usage: vesk server http"},
        {{"server", "--port", "http"}, "INVALID_REQUEST:", kUsage},
        {{"server", "--port", "12ab"}, "INVALID_REQUEST: Invalid value for option '--port': '12ab' is not an int", kUsage},
    };
    for (const Case& c : cases) {
        RunResult result = runVesk(home, c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args.back();
        // The code must open the output, whereas the detail and the usage text below may stand
        // anywhere in it.
        EXPECT_THAT(result.err, StartsWith("INVALID_REQUEST: ")) << c.args.back();
        EXPECT_THAT(result.err, HasSubstr(c.error));
        EXPECT_THAT(result.err, HasSubstr(c.usage));
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ServerCommandE2e, AnnouncesOnStandardErrorServesAndStopsCleanlyOnTermination) {
    ServerProcess server(home, {"server"});
    ASSERT_TRUE(server.announced()) << server.err();
    // Standard error is compared as a whole, so a single extra line, such as a log message that
    // strays to the console, fails the test.
    EXPECT_EQ(server.err(), "Vesk HTTP server listening on http://localhost:" + std::to_string(server.port()) + "/\n");
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);

    // Termination comes before the remaining checks: the output then includes whatever the
    // shutdown printed, the port must have been given up, and the log is read once the process has
    // finished with it.
    EXPECT_EQ(server.terminate(), 0);
    EXPECT_EQ(server.out(), "");
    EXPECT_FALSE(isListening(server.port()));
    // The log names the numeric address while the console names localhost, so the two texts cannot
    // be compared with each other.
    EXPECT_THAT(readLogs(home.stateHome()), HasSubstr("HTTP server listening on http://127.0.0.1:" +
                                                      std::to_string(server.port())));
}

// The option exists on two levels, on `server` and on `server http`. The inner one wins when both
// are given, and the outer one counts when it stands alone.
TEST_F(ServerCommandE2e, APortGivenAfterHttpWinsOverOneGivenBefore) {
    // The two numbers have to differ, since the test later expects `before` to be unused while the
    // server listens on `after`.
    const int before = freeLoopbackPort();
    const int after = freeLoopbackPort();
    ServerProcess server(home, {"server", "--port", std::to_string(before), "http", "--port", std::to_string(after)});
    ASSERT_TRUE(server.announced()) << server.err();
    EXPECT_EQ(server.port(), after);
    EXPECT_THAT(server.err(), HasSubstr("http://localhost:" + std::to_string(after) + "/"));
    EXPECT_EQ(httpGet(after, "/health").status, 200);
    EXPECT_FALSE(isListening(before));
    EXPECT_EQ(server.terminate(), 0);

    // The second half leaves out the inner option. Without it, a server that ignored the outer
    // port altogether would still pass.
    const int only = freeLoopbackPort();
    ServerProcess beforeHttp(home, {"server", "--port", std::to_string(only), "http"});
    ASSERT_TRUE(beforeHttp.announced()) << beforeHttp.err();
    EXPECT_EQ(httpGet(only, "/health").status, 200);
    EXPECT_EQ(beforeHttp.terminate(), 0);
}

TEST_F(ServerCommandE2e, ASecondServerOnABusyPortFailsWithoutAnnouncing) {
    ServerProcess first(home, {"server"});
    ASSERT_TRUE(first.announced()) << first.err();

    // `first` must stay alive throughout this run, because it is what keeps the port busy.
    RunResult second = runVesk(home, {"server", "http", "--port", std::to_string(first.port())});
    // Exit code 1 marks a failure while running. The command line itself is valid, so this is not
    // the usage error that gives 2.
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.err, StartsWith("OPERATION_FAILED: HTTP port " + std::to_string(first.port()) +
                                       " is already in use."));
    EXPECT_THAT(second.err, HasSubstr("\nChoose a different port with `--port <n>` and retry.\n"));
    // The address may be announced only once the port is really held. A server that printed first
    // and bound afterwards would show the word here.
    EXPECT_THAT(second.err, Not(HasSubstr("listening")));
    EXPECT_EQ(second.out, "");
    // The first one is undisturbed.
    EXPECT_EQ(httpGet(first.port(), "/health").status, 200);
    EXPECT_EQ(first.terminate(), 0);
}

TEST_F(ServerCommandE2e, AFailingAutomaticSyncIsLoggedAndTheServerStaysUp) {
    // Sync cannot succeed here (no models can be fetched), so the run fails.
    ServerProcess server(home, {"server", "--auto-sync"});
    ASSERT_TRUE(server.announced()) << server.err();
    // Requests are answered while the first sync runs.
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    // The long bound is there because the sync has to run into its failure by itself. The loop
    // polls the log, so a quick failure ends the wait early.
    ASSERT_TRUE(eventually([&] { return readLogs(home.stateHome()).find("auto-sync") != std::string::npos; },
                           std::chrono::seconds(120)));
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    EXPECT_EQ(server.terminate(), 0);

    // The logs are read again after termination, so the text examined here also holds what was
    // written between the end of the wait and the exit.
    const std::string logs = readLogs(home.stateHome());
    EXPECT_THAT(logs, HasSubstr("auto-sync skipped or failed with exit code"));
    // Nothing of the sync reaches the console.
    EXPECT_EQ(server.err(), "Vesk HTTP server listening on http://localhost:" + std::to_string(server.port()) + "/\n");
    EXPECT_EQ(server.out(), "");
}

TEST_F(ServerCommandE2e, WithoutAutoSyncNoSyncRuns) {
    ServerProcess server(home, {"server"});
    ASSERT_TRUE(server.announced()) << server.err();
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    EXPECT_EQ(server.terminate(), 0);
    // Checking that something did not happen is only worth doing once the process has ended, when
    // no later line can appear.
    EXPECT_THAT(readLogs(home.stateHome()), Not(HasSubstr("auto-sync")));
}

TEST_F(ServerCommandE2e, AnUnreadableConfigurationIsAServerErrorForAssets) {
    writeFile(home.root() / "docs" / "a.txt", "words\n");
    RunResult added = runVesk(home, {"project", "add", (home.root() / "docs").string(), "--name", "docs"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ServerProcess server(home, {"server"});
    ASSERT_TRUE(server.announced()) << server.err();
    // Proves that the asset is reachable while the configuration is intact. Without this step the
    // error below could have some other cause.
    ASSERT_EQ(httpGet(server.port(), "/assets/docs/a.txt").status, 200);

    std::vector<fs::path> configs;
    for (const auto& entry : fs::recursive_directory_iterator(home.configHome())) {
        if (entry.path().extension() == ".yml") configs.push_back(entry.path());
    }
    // With exactly one configuration file found, the file spoiled in the next step is certain to
    // be the one that matters.
    ASSERT_EQ(configs.size(), 1u);
    // The opening bracket starts a YAML list that never ends, so the file cannot be parsed. The
    // server keeps running meanwhile, so the changed answer shows that it looks at the
    // configuration again after start-up.
    writeFile(configs.front(), "version: [unclosed\n");
    HttpAnswer answer = httpGet(server.port(), "/assets/docs/a.txt");
    // A broken configuration has to be told apart from an unknown project or file, which is
    // answered with 404.
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(answer.body, Not(HasSubstr("words")));
    // The server itself carries on.
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    EXPECT_EQ(server.terminate(), 0);
}

// ---------------------------------------------------------------------------
// A running server over one registered project.

class RunningServerE2e : public ::testing::Test {
protected:
    // Static, because one home and one server serve the whole suite. Tests that add files or
    // projects therefore leave them for those that run later and should pick names that do not
    // collide.
    static inline std::unique_ptr<E2eHome> home;
    static inline std::unique_ptr<ServerProcess> server;
    static inline fs::path docs;
    static inline fs::path outside;

    // The order matters: files and links are laid out first, then the folder is registered, then
    // the server starts. An assertion that fails here only leaves this function, so `server` can
    // still be null afterwards.
    static void SetUpTestSuite() {
        home = std::make_unique<E2eHome>();
        docs = home->root() / "docs";
        outside = home->root() / "outside";
        writeFile(docs / "readme.md", "# Readme\nthe compost guide\n");
        // An extension in capitals, for the check that Markdown is recognised whatever the case of
        // its letters.
        writeFile(docs / "README.MARKDOWN", "# Upper\n");
        writeFile(docs / "notes.txt", "plain notes about watering\n");
        writeFile(docs / "scan.pdf", "%PDF-1.4 fake\n");
        writeFile(docs / "Makefile", "all:\n");
        writeFile(docs / "page.html", "<script>alert(1)</script>\n");
        // The folder name holds a blank and the file name a plus sign, the two characters whose
        // URL encoding is easily confused.
        writeFile(docs / "sub dir" / "a+b.txt", "plus and blank\n");
        writeFile(outside / "secret.txt", "secret\n");
        // The link and its target have different extensions, so the media type reveals which of
        // the two names was used.
        fs::create_symlink(docs / "notes.txt", docs / "inside-link.md");
        fs::create_symlink(outside / "secret.txt", docs / "outside-link.txt");
        fs::create_directory_symlink(outside, docs / "outside-dir");
        RunResult added = runVesk(*home, {"project", "add", docs.string(), "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        server = std::make_unique<ServerProcess>(*home, std::vector<std::string>{"server"});
        ASSERT_TRUE(server->announced()) << server->err();
    }

    static void TearDownTestSuite() {
        // `server` is null when the set-up stopped at a failed registration, and calling
        // `terminate` on it would crash the run.
        if (server) {
            // A clean exit here is also a check on the shared server: it must still shut down
            // normally after everything the tests sent it.
            EXPECT_EQ(server->terminate(), 0) << server->err();
        }
        // The server goes before the home, as its process works with the folders that the home
        // object provides.
        server.reset();
        home.reset();
    }

    static int port() { return server->port(); }
    // The numeric form matters: an `Origin` is compared with the `Host` of the request, so a page
    // from `localhost` on the same port counts as foreign to requests that carry this value.
    static std::string host() { return "127.0.0.1:" + std::to_string(port()); }

    // Posts without naming headers, which the server accepts as JSON. An explicitly empty header
    // map gets 415 in RunRequestsMustBeJsonAndSameSite, so a test that passes its own map has to
    // include the content type. The 200 expected here concerns the transport alone and also holds
    // for commands that fail.
    static Json run(const std::string& body) {
        HttpAnswer answer = httpPost(port(), "/api/run", body);
        EXPECT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
        return support::parseJsonStrict(answer.body);
    }
};

TEST_F(RunningServerE2e, HealthAnswersUpWithTheProcessUptime) {
    HttpAnswer answer = httpGet(port(), "/health");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
    Json health = support::parseJsonStrict(answer.body);
    // The size is pinned so that a new field cannot slip into this answer unnoticed.
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health.begin().key(), "status");
    EXPECT_EQ(health["status"], "UP");
    EXPECT_TRUE(health["uptime"].is_number_integer());
    EXPECT_GE(health["uptime"].get<std::int64_t>(), 0);
}

TEST_F(RunningServerE2e, AssetsAreServedWithTheirMediaTypeAndSandboxed) {
    struct Case {
        std::string target;
        std::string mediaType;
        std::string body;
    };
    // Markdown is served as plain text with a charset, the other text files without one. In a path
    // both `%20` and `+` stand for a blank, so `sub+dir/a%2Bb.txt` leads to the file `a+b.txt` in
    // the folder `sub dir`, and a real plus sign must be written `%2B`. The case with `..` stays
    // inside the project after it is resolved, so it is served.
    const std::vector<Case> cases = {
        {"/assets/docs/readme.md", "text/plain; charset=UTF-8", "# Readme\nthe compost guide\n"},
        {"/assets/docs/README.MARKDOWN", "text/plain; charset=UTF-8", "# Upper\n"},
        {"/assets/docs/notes.txt", "text/plain", "plain notes about watering\n"},
        {"/assets/docs/scan.pdf", "application/pdf", "%PDF-1.4 fake\n"},
        {"/assets/docs/Makefile", "text/plain", "all:\n"},
        {"/assets/docs/page.html", "text/html", "<script>alert(1)</script>\n"},
        {"/assets/docs/sub%20dir/a%2Bb.txt", "text/plain", "plus and blank\n"},
        {"/assets/docs/sub+dir/a%2Bb.txt", "text/plain", "plus and blank\n"},
        {"/assets/docs/./sub%20dir/../notes.txt", "text/plain", "plain notes about watering\n"},
        // A link inside the root to a file inside it, typed by its target.
        {"/assets/docs/inside-link.md", "text/plain", "plain notes about watering\n"},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = httpGet(port(), c.target);
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.header("content-type").value_or(""), c.mediaType) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        // Matters most for page.html, which carries a script: under the bare `sandbox` policy a
        // browser shows the page without running scripts and gives it an origin of its own.
        EXPECT_EQ(answer.header("content-security-policy").value_or(""), "sandbox") << c.target;
        // Keeps browsers from guessing another type than the one declared, for instance from
        // treating a text file as HTML.
        EXPECT_EQ(answer.header("x-content-type-options").value_or(""), "nosniff") << c.target;
    }
}

TEST_F(RunningServerE2e, NothingOutsideTheProjectRootIsServed) {
    const std::string secret = (outside / "secret.txt").string();
    // The targets are different spellings of a way out, plus folders, unknown names and malformed
    // encodings. `%2E%2E%2Foutside%2Fsecret.txt`, for example, decodes to `../outside/secret.txt`,
    // and `substr(1)` drops the leading slash of the absolute path because `%2F` already supplies
    // it. One status for them all means the answer does not tell a forbidden path from one that
    // does not exist.
    const std::vector<std::string> targets = {
        "/assets/docs/../outside/secret.txt",
        "/assets/docs/%2e%2e/outside/secret.txt",
        "/assets/docs/%2E%2E%2Foutside%2Fsecret.txt",
        "/assets/docs/..%2Foutside%2Fsecret.txt",
        "/assets/docs/sub%20dir/../../outside/secret.txt",
        "/assets/docs/" + secret,               // absolute path after the project
        "/assets/docs/%2F" + secret.substr(1),  // the same, its slash encoded
        "/assets/docs%2F..%2Foutside/secret.txt",
        "/assets/docs/outside-link.txt",  // a link leading out
        "/assets/docs/outside-dir/secret.txt",
        "/assets/docs/",  // the root folder
        "/assets/docs/sub%20dir",
        "/assets/docs/missing.txt",
        "/assets/Docs/readme.md",  // names are case-sensitive
        "/assets/other/readme.md",
        "/assets/docs/readme.md%00.txt",
        "/assets/docs/%zz",
        "/assets/docs",
    };
    for (const std::string& target : targets) {
        HttpAnswer answer = httpGet(port(), target);
        EXPECT_EQ(answer.status, 404) << target;
        // Stricter than it looks: many of the targets contain the word themselves, so an error
        // text that repeated the requested path would fail as well.
        EXPECT_THAT(answer.body, Not(HasSubstr("secret"))) << target;
    }
}

TEST_F(RunningServerE2e, AProjectAddedByAnotherProcessIsServedAtOnce) {
    const fs::path later = home->root() / "later";
    writeFile(later / "fresh.txt", "fresh\n");
    // Asking before the project exists makes the test stronger, because a server that remembered
    // this negative answer would fail the second request.
    EXPECT_EQ(httpGet(port(), "/assets/later/fresh.txt").status, 404);
    RunResult added = runVesk(*home, {"project", "add", later.string(), "--name", "later"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    HttpAnswer answer = httpGet(port(), "/assets/later/fresh.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "fresh\n");
}

TEST_F(RunningServerE2e, ThePageIsWhatTheProgramCarries) {
    struct Case {
        std::string target;
        std::string resource;
        std::string mediaType;
    };
    // The expectation follows from what `findResource` returns, so the test holds for a program
    // built with the page and for one built without it. The media type of `/missing.js` is left
    // empty because it is compared only if such a resource is carried.
    for (const Case& c : std::vector<Case>{{"/", "web/index.html", "text/html"},
                                           {"/icon.svg", "web/icon.svg", "image/svg+xml"},
                                           {"/missing.js", "web/missing.js", ""}}) {
        HttpAnswer answer = httpGet(port(), c.target);
        std::optional<std::string_view> carried = support::findResource(c.resource);
        if (carried) {
            EXPECT_EQ(answer.status, 200) << c.target;
            EXPECT_EQ(answer.header("content-type").value_or(""), c.mediaType) << c.target;
            EXPECT_EQ(answer.body, std::string(*carried)) << c.target;
        } else {
            EXPECT_EQ(answer.status, 404) << c.target;
        }
    }
    // The page's folder is the only one served: no carried file elsewhere leaks.
    EXPECT_EQ(httpGet(port(), "/../db/schema.sql").status, 404);
    // The same file is asked for by its plain path, so the refusal does not hinge on how the dots
    // in the request before it are treated.
    EXPECT_EQ(httpGet(port(), "/db/schema.sql").status, 404);
}

TEST_F(RunningServerE2e, ARequestForAnotherHostIsMisdirected) {
    const std::string p = std::to_string(port());
    // A neighbouring port that is always valid and always different: port + 1, or 1 when the
    // server sits on 65535.
    const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
    struct Case {
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + p, 200},  {"localhost:" + p, 200}, {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},      {"evil.example:" + p, 421}, {"evil.example", 421},
        {"127.0.0.1:" + other, 421}, {"localhost", 421},     {"127.0.0.1.evil.example:" + p, 421},
        {"localhost:" + p + "x", 421}, {"", 421},
    };
    // Each host is tried on the health, command and asset routes, because the check has to come
    // before routing and must not depend on the path.
    for (const Case& c : cases) {
        EXPECT_EQ(httpGet(port(), "/health", {{"Host", c.host}}).status, c.status) << c.host;
        HttpAnswer run =
            httpPost(port(), "/api/run", R"({"command":"status"})", {{"Host", c.host}, {"Content-Type", "application/json"}});
        EXPECT_EQ(run.status, c.status) << c.host;
        HttpAnswer asset = httpGet(port(), "/assets/docs/notes.txt", {{"Host", c.host}});
        EXPECT_EQ(asset.status, c.status) << c.host;
        if (c.status == 421) {
            // The refusal names the address that does work, so a person who typed a wrong one can
            // go on from there.
            EXPECT_THAT(asset.body, HasSubstr("http://localhost:" + p + "/"));
            EXPECT_THAT(asset.body, Not(HasSubstr("watering")));
        }
    }
    // Without any Host header at all.
    HttpAnswer bare = rawRequest(port(), "GET /health HTTP/1.0\r\n\r\n");
    // HTTP/1.0 allows a request without this header, so the refusal comes from the host check and
    // not from the request being malformed.
    EXPECT_EQ(bare.status, 421);
}

// Two gates guard the endpoint. The content type must be JSON, which an HTML form cannot send,
// otherwise the answer is 415. Then `Origin` and `Sec-Fetch-Site`, if present, must show that the
// request comes from the server's own page or from the user directly, otherwise it is 403.
// Requests without these two headers pass, as command-line clients do not send them.
TEST_F(RunningServerE2e, RunRequestsMustBeJsonAndSameSite) {
    const std::string p = std::to_string(port());
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 415},
        {{{"Content-Type", "text/plain"}}, 415},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {{{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
        {{{"Content-Type", "application/jsonx"}}, 415},
        {{{"Content-Type", "application/json"}}, 200},
        {{{"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
        {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + p}}, 200},
        {{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "http://localhost:" + p}}, 403},  // not this Host
        {{{"Content-Type", "application/json"}, {"Origin", "https://127.0.0.1:" + p}}, 403},
        {{{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
        {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "none"}}, 200},
        {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}}, 403},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = httpPost(port(), "/api/run", R"({"command":"search.lexical","args":["compost"]})", c.headers);
        EXPECT_EQ(answer.status, c.status) << ::testing::PrintToString(c.headers);
        if (c.status != 200) {
            // The word is in the query and in the file it finds, so its absence shows that a
            // refused request returns neither its result nor an echo of its body.
            EXPECT_THAT(answer.body, Not(HasSubstr("compost")));
            EXPECT_FALSE(answer.body.empty());
        }
    }
}

TEST_F(RunningServerE2e, NoAnswerEverAllowsCrossOriginAccess) {
    // Written out as raw text to control each header, including a preflight request with
    // `OPTIONS`. `Connection: close` makes the server end the connection after its answer, which
    // marks the end of what there is to read.
    const std::vector<std::string> requests = {
        "OPTIONS /api/run HTTP/1.1\r\nHost: " + host() +
            "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n",
        "GET /assets/docs/notes.txt HTTP/1.1\r\nHost: " + host() +
            "\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n",
        "POST /api/run HTTP/1.1\r\nHost: " + host() +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
    };
    for (const std::string& request : requests) {
        HttpAnswer answer = rawRequest(port(), request);
        // Without this check an answer that never came would have no headers, and the loop below
        // would pass without looking at anything.
        EXPECT_NE(answer.status, 0);
        for (const auto& [name, value] : answer.headers) {
            // The prefix is in lower case, so the comparison counts on the header names in
            // `HttpAnswer` being lower case too.
            EXPECT_THAT(name, Not(StartsWith("access-control-allow"))) << request;
        }
    }
}

TEST_F(RunningServerE2e, RequestBodiesAreCapped) {
    // The command takes 20 bytes, so 1048556 blanks bring the body to exactly 1048576 bytes.
    // Blanks after a JSON value are allowed, which keeps the padded body a valid request, and one
    // blank more is enough to be refused.
    const std::size_t limit = 1024 * 1024;
    const std::string command = R"({"command":"status"})";
    std::string atLimit = command + std::string(limit - command.size(), ' ');
    HttpAnswer accepted = httpPost(port(), "/api/run", atLimit);
    EXPECT_EQ(accepted.status, 200);

    HttpAnswer refused = httpPost(port(), "/api/run", atLimit + " ");
    EXPECT_EQ(refused.status, 413);
    EXPECT_THAT(refused.body, HasSubstr("1 MiB"));
    // The server is still there afterwards.
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

TEST_F(RunningServerE2e, BadRunRequestsAreAnsweredWithAnEnvelope) {
    struct Case {
        std::string body;
        int exitCode;
        std::string message;  // the start of error.message
    };
    // Names have to match exactly, in case and in separator, and commands such as `sync`, `init`
    // or `project.add` are not offered here at all. The option cases leave out the query that
    // `search.lexical` needs and still expect a complaint about the option, so the request is
    // checked before the command sees its arguments. A repeated key counts as a malformed request
    // and is not settled by letting the last one win.
    const std::vector<Case> cases = {
        {"{}", 2, "Unknown command: null"},
        {R"({"command":null})", 2, "Unknown command: null"},
        {R"({"command":"Status"})", 2, "Unknown command: Status"},
        {R"({"command":"search hybrid"})", 2, "Unknown command: search hybrid"},
        {R"({"command":"search"})", 2, "Unknown command: search"},
        {R"({"command":"sync"})", 2, "Unknown command: sync"},
        {R"({"command":"init"})", 2, "Unknown command: init"},
        {R"({"command":"server.http"})", 2, "Unknown command: server.http"},
        {R"({"command":"project.add","args":["/"]})", 2, "Unknown command: project.add"},
        {R"({"command":"search.lexical","global":{"workspace":true}})", 2, "Unknown global option: workspace"},
        {R"({"command":"search.lexical","global":{"help":"true"}})", 2, "Global option `help` must be a boolean."},
        {R"({"command":"search.lexical","global":{"verbose":null}})", 2, "Global option `verbose` must be a boolean."},
        {R"({"command":"search.lexical","options":{"workspace":"other"}})", 2, "Reserved option: workspace"},
        {R"({"command":"search.lexical","options":{"no-color":true}})", 2, "Reserved option: no-color"},
        {R"({"command":"search.lexical","options":{"-p":"docs","Limit":1}})", 2, "Invalid option name: -p"},
        {R"({"command":"search.lexical","options":{"format":"json","Limit":1}})", 2, "Invalid option name: Limit"},
        {R"({"command":"search.lexical","options":{"full":false}})", 2,
         "Boolean option `full` must be true; omit it to disable the flag."},
        {R"({"command":"search.lexical","options":{"limit":null}})", 2, "Option `limit` must not be null."},
        {R"({"command":"search.lexical","options":{"limit":{"n":1}}})", 2, "Option `limit` must be a scalar value."},
        {R"({"command":"search.lexical","options":{"project":["docs",["x"]]}})", 2,
         "Option `project` must be an array of scalar values."},
        {"not json", 2, "Invalid RPC request. "},
        {R"({"command":"status","extra":1})", 2, "Invalid RPC request. "},
        {R"({"command":"status","command":"get"})", 2, "Invalid RPC request. "},
        {R"({"command":7})", 2, "Invalid RPC request. "},
        {R"({"command":"search.lexical","args":"compost"})", 2, "Invalid RPC request. "},
        {R"({"command":"search.lexical","args":[null]})", 2, "Invalid RPC request. "},
        {R"({"command":"search.lexical","options":[]})", 2, "Invalid RPC request. "},
        {"[]", 2, "Invalid RPC request. "},
        {"", 2, "Request body is required."},
    };
    // Collects the ids so that the final comparison of sizes shows that no two answers shared one.
    std::set<std::string> requestIds;
    for (const Case& c : cases) {
        Json response = run(c.body);
        ASSERT_TRUE(response.is_object()) << c.body;
        EXPECT_EQ(response["success"], false) << c.body;
        EXPECT_EQ(response["exitCode"], c.exitCode) << c.body;
        EXPECT_EQ(response["error"]["code"], "INVALID_REQUEST") << c.body;
        EXPECT_THAT(response["error"]["message"].get<std::string>(), StartsWith(c.message)) << c.body;
        EXPECT_TRUE(response["error"]["remediation"].is_null()) << c.body;
        EXPECT_TRUE(response["data"].is_null()) << c.body;
        // Both captured streams are empty because these requests are turned down before a command
        // runs. Compare OptionsTheCommandLacksFailInTheParser, where the command's parser writes
        // its usage text.
        EXPECT_EQ(response["stdout"], "") << c.body;
        EXPECT_EQ(response["stderr"], "") << c.body;
        requestIds.insert(response["requestId"].get<std::string>());
    }
    EXPECT_EQ(requestIds.size(), cases.size());
}

TEST_F(RunningServerE2e, OptionsTheCommandLacksFailInTheParser) {
    struct Case {
        std::string body;
        std::string message;
    };
    // These requests are well formed as JSON, so they get as far as the command line parser. `lim`
    // must not be taken for `limit`, and `many` has the right option name but is no number.
    const std::vector<Case> cases = {
        // Long names are never abbreviated.
        {R"({"command":"search.lexical","args":["compost"],"options":{"lim":1}})", "lim"},
        {R"({"command":"search.lexical","args":["compost"],"options":{"form":"json"}})", "form"},
        {R"({"command":"search.lexical","args":["compost"],"options":{"limit":"many"}})", "many"},
    };
    for (const Case& c : cases) {
        Json response = run(c.body);
        EXPECT_EQ(response["success"], false) << c.body;
        EXPECT_EQ(response["exitCode"], 2) << c.body;
        EXPECT_EQ(response["error"]["code"], "INVALID_REQUEST") << c.body;
        EXPECT_THAT(response["error"]["message"].get<std::string>(), HasSubstr(c.message)) << c.body;
        EXPECT_EQ(response["stdout"], "") << c.body;
        EXPECT_THAT(response["stderr"].get<std::string>(), HasSubstr("Usage: vesk search lexical")) << c.body;
    }
}

TEST_F(RunningServerE2e, LexicalSearchRunsAndReturnsItsResult) {
    Json response = run(R"({"command":"search.lexical","args":["compost"],"options":{"format":"json","project":["docs"],"limit":5}})");
    EXPECT_EQ(response["success"], true) << response.dump();
    EXPECT_EQ(response["exitCode"], 0);
    EXPECT_TRUE(response["error"].is_null());
    ASSERT_TRUE(response["data"].is_object()) << response.dump();
    EXPECT_THAT(response["data"].dump(), HasSubstr("readme.md"));
    // The captured output is the result rendered in the requested format.
    Json rendered = support::parseJsonStrict(response["stdout"].get<std::string>());
    // The same result travels twice, as structured `data` and as the text the command printed.
    // With the JSON format the two must be equal.
    EXPECT_EQ(rendered, response["data"]);
    EXPECT_GE(response["durationMs"].get<std::int64_t>(), 0);
    std::vector<std::string> keys;
    for (const auto& item : response.items()) keys.push_back(item.key());
    // Names and order are both fixed. The order is not alphabetical, so the comparison works only
    // because the parsed object keeps its keys in the order they were sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "requestId", "durationMs", "exitCode", "data", "stdout",
                                              "stderr", "error"}));
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_THAT(response["requestId"].get<std::string>(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

    // A query that begins with a dash stays a query.
    Json dashed = run(R"({"command":"search.lexical","args":["-compost"]})");
    // Exit code 2 comes with a message about the lexical query, not about an unknown option. The
    // text thus reached the search as an argument and was judged there.
    EXPECT_EQ(dashed["exitCode"], 2) << dashed.dump();
    EXPECT_THAT(dashed["error"]["message"].get<std::string>(), HasSubstr("lexical query"));
}

TEST_F(RunningServerE2e, ListingGetContextAndStatusRunThroughTheEndpoint) {
    struct Case {
        std::string body;
        int exitCode;
        bool success;
        std::string data;    // a piece of the JSON form of `data`
        std::string stdout;  // a piece of the rendered output
    };
    // The order of the cases counts: the context is set, then listed, then removed, and each step
    // needs the one before it. The pieces for `data` are matched against serialised JSON, so a
    // line break appears there as a backslash and an `n`, which the raw string literals spell the
    // same way.
    const std::vector<Case> cases = {
        {R"({"command":"project.list"})", 0, true, R"("name":"docs")", "docs (vesk://docs/)"},
        {R"({"command":"project.show","args":["docs"]})", 0, true, R"("stats":{"documents":)", "Project: docs"},
        {R"({"command":"project.files","args":["docs/sub dir"]})", 0, true, R"("path":"sub dir/a+b.txt")",
         "vesk://docs/sub dir/a+b.txt"},
        {R"({"command":"project.files","args":["docs"]})", 0, true, R"("path":"readme.md")", "vesk://docs/readme.md"},
        {R"({"command":"get","args":["docs/readme.md"],"options":{"format":"json"}})", 0, true,
         R"("virtualPath":"vesk://docs/readme.md")", R"("virtualPath":"vesk://docs/readme.md")"},
        {R"({"command":"get","args":["vesk://docs/readme.md"]})", 0, true, R"("body":"# Readme\nthe compost guide\n")",
         "the compost guide"},
        {R"({"command":"context.set","args":["/","Garden notes."],"options":{"project":"docs"}})", 0, true,
         R"("text":"Garden notes.")", "Garden notes."},
        {R"({"command":"context.list"})", 0, true, R"("path":"/","text":"Garden notes.")", "Garden notes."},
        {R"({"command":"context.remove","args":["/"],"options":{"project":"docs"}})", 0, true, R"("text":"Garden notes.")",
         "Context removed"},
        {R"({"command":"status"})", 0, true, R"("workspace":"main")", "Vesk Status"},
    };
    for (const Case& c : cases) {
        Json response = run(c.body);
        EXPECT_EQ(response["exitCode"], c.exitCode) << c.body << "\n" << response.dump();
        EXPECT_EQ(response["success"], c.success) << c.body;
        EXPECT_TRUE(response["error"].is_null()) << c.body;
        EXPECT_THAT(response["data"].dump(), HasSubstr(c.data)) << c.body;
        EXPECT_THAT(response["stdout"].get<std::string>(), HasSubstr(c.stdout)) << c.body;
    }
    // Listing once more shows that the removal took effect. It also leaves the shared project
    // without a context for the tests that follow.
    Json after = run(R"({"command":"context.list"})");
    EXPECT_THAT(after["data"].dump(), Not(HasSubstr("Garden notes.")));
}

TEST_F(RunningServerE2e, GetIsASuccessOnlyWhenSomethingWasRead) {
    Json partial = run(R"({"command":"get","args":["docs/readme.md","docs/missing.md"]})");
    // Exit code 3 stands for a partial result: one file was read and one was not. It counts as a
    // success although it is not zero, so clients must not equate `success` with exit code 0.
    EXPECT_EQ(partial["exitCode"], 3);
    EXPECT_EQ(partial["success"], true);
    EXPECT_TRUE(partial["error"].is_null());
    EXPECT_THAT(partial["stderr"].get<std::string>(), HasSubstr("docs/missing.md"));
    EXPECT_THAT(partial["stdout"].get<std::string>(), HasSubstr("the compost guide"));

    // Every target failed: the command emitted its (empty) result and exit code 1,
    // which is never reported as a success.
    Json failed = run(R"({"command":"get","args":["docs/missing.md"]})");
    EXPECT_EQ(failed["exitCode"], 1);
    EXPECT_EQ(failed["success"], false);
    // `error` is null even though the run failed, since the command did deliver a result. The
    // reason is found in `stderr`.
    EXPECT_TRUE(failed["error"].is_null());
    EXPECT_THAT(failed["stderr"].get<std::string>(), HasSubstr("docs/missing.md"));
}

TEST_F(RunningServerE2e, TheWorkspaceCannotBeChangedThroughTheEndpoint) {
    // The workspace is tried as a command option and as a global option, the two places where a
    // request could put it.
    for (const std::string body : {R"({"command":"status","options":{"workspace":"other"}})",
                                   R"({"command":"status","global":{"workspace":"other"}})"}) {
        Json response = run(body);
        EXPECT_EQ(response["exitCode"], 2) << body;
    }
    // The short option is no long option of its own, so the parser refuses it.
    Json shortName = run(R"({"command":"project.list","options":{"w":"other"}})");
    EXPECT_EQ(shortName["exitCode"], 2);
    EXPECT_EQ(shortName["error"]["code"], "INVALID_REQUEST");
    // Still the server's own workspace, which holds the project.
    Json projects = run(R"({"command":"project.list"})");
    // The project is registered only in the workspace the server was started with, so seeing it
    // shows that none of the attempts switched to another.
    EXPECT_THAT(projects["data"].dump(), HasSubstr(R"("name":"docs")"));
}

TEST_F(RunningServerE2e, VectorAndHybridSearchReportTheirFailureInTheEnvelope) {
    for (const std::string command : {"search.vector", "search.hybrid"}) {
        // The body is pieced together from raw strings around the command name, which works
        // without escaping because the names hold no quotes.
        Json response = run(R"({"command":")" + command + R"(","args":["compost"]})");
        // Without models the search fails; the envelope carries the runner's error.
        EXPECT_EQ(response["success"], false) << response.dump();
        EXPECT_EQ(response["exitCode"], 1) << response.dump();
        ASSERT_TRUE(response["error"].is_object());
        // The captured text repeats the error in the console form, `CODE: message` and a line
        // break, so the structured and the printed error have to agree.
        EXPECT_THAT(response["stderr"].get<std::string>(),
                    HasSubstr(response["error"]["code"].get<std::string>() + ": " +
                              response["error"]["message"].get<std::string>() + "\n"));
    }
}

TEST_F(RunningServerE2e, GlobalFlagsShapeTheRun) {
    // No query is given, yet the run succeeds: the version request is answered before the
    // arguments of the command are checked.
    Json version = run(R"({"command":"search.lexical","global":{"verbose":true,"version":true}})");
    EXPECT_EQ(version["success"], true) << version.dump();
    EXPECT_EQ(version["exitCode"], 0);
    EXPECT_TRUE(version["data"].is_null());
    EXPECT_THAT(version["stdout"].get<std::string>(), StartsWith("vesk "));

    Json help = run(R"({"command":"search.vector","global":{"help":true}})");
    EXPECT_EQ(help["success"], true) << help.dump();
    EXPECT_EQ(help["exitCode"], 0);
    EXPECT_THAT(help["stdout"].get<std::string>(), StartsWith("Usage: vesk search vector"));

    // Captured runs never write colour, with or without --no-color.
    Json colour = run(R"({"command":"search.lexical","args":["compost"],"global":{"no-color":false}})");
    EXPECT_EQ(colour["exitCode"], 0) << colour.dump();
    // These two characters begin the ANSI sequences that switch colours on a terminal.
    EXPECT_THAT(colour["stdout"].get<std::string>(), Not(HasSubstr("\x1b[")));
}

TEST_F(RunningServerE2e, ManyConcurrentClientsAllSucceedAndLeaveNothingBehind) {
    // Warm up every route once so lazily made parts exist before counting.
    ASSERT_EQ(httpGet(port(), "/health").status, 200);
    ASSERT_EQ(httpGet(port(), "/assets/docs/notes.txt").status, 200);
    ASSERT_EQ(run(R"({"command":"search.lexical","args":["compost"]})")["exitCode"], 0);
    // Waits until the count can be read as a positive number, so that the baseline taken next is a
    // real one.
    ASSERT_TRUE(eventually([&] { return server->openDescriptors() > 0; }));
    // Both baselines are taken after each route has been used once. Otherwise threads or files
    // that the server opens on first use would later look like something left behind.
    const int descriptorsBefore = server->openDescriptors();
    const int threadsBefore = server->threads();

    constexpr int kClients = 50;
    constexpr int kRequestsPerClient = 40;
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        // `client` is captured by value because the loop changes it while the threads are running.
        // The counters are shared by reference and atomic.
        clients.emplace_back([&, client] {
            httplib::Client http("127.0.0.1", port());
            http.set_connection_timeout(30);
            http.set_read_timeout(60);
            for (int i = 0; i < kRequestsPerClient; ++i) {
                bool ok = false;
                // Shifts the sequence by the client's number, so different routes are busy at the
                // same moment: client 0 begins with the health route, client 1 with the asset and
                // client 2 with a command.
                switch ((client + i) % 3) {
                    case 0: {
                        auto result = http.Get("/health");
                        ok = result && result->status == 200 && result->body.find("\"UP\"") != std::string::npos;
                        break;
                    }
                    case 1: {
                        auto result = http.Get("/assets/docs/notes.txt");
                        ok = result && result->status == 200 && result->body == "plain notes about watering\n";
                        break;
                    }
                    default: {
                        static const char* const bodies[] = {
                            R"({"command":"search.lexical","args":["compost"]})",
                            R"({"command":"get","args":["docs/readme.md"]})",
                            R"({"command":"project.files","args":["docs"]})",
                        };
                        // In this branch `client + i` leaves remainder 2, so `i % 3` is fixed for
                        // each client. Client 0 always lists files, client 1 always runs `get` and
                        // client 2 always searches. The variety comes from having many clients.
                        auto result = http.Post("/api/run", bodies[i % 3], "application/json");
                        // `result` is empty when the connection or the transfer failed, so it has
                        // to be tested before it is used.
                        ok = result && result->status == 200 &&
                             result->body.find("\"success\":true") != std::string::npos;
                        break;
                    }
                }
                if (!ok) ++failures;
                ++answered;
            }
        });
    }
    // All threads are joined before the counters are compared, which makes the totals final: 50
    // clients with 40 requests each give 2000 answers.
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);
    EXPECT_EQ(failures.load(), 0);

    // Connections close once the clients are gone; nothing else stays open.
    EXPECT_TRUE(eventually([&] { return server->openDescriptors() <= descriptorsBefore; }))
        << server->openDescriptors() << " descriptors, " << descriptorsBefore << " before";
    // Fewer threads than before is fine, since connections still open at the baseline may have
    // ended. Only growth that does not go away is an error.
    EXPECT_TRUE(eventually([&] { return server->threads() <= threadsBefore; }))
        << server->threads() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

// ---------------------------------------------------------------------------
// Hostile local users, hostile pages and slow clients.

// A connected loopback socket, or -1.
int connectTo(int port) {
    // The close-on-exec flag keeps these sockets out of programs that the tests start. An
    // inherited copy would hold the connection open after the test had closed its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// What `command` printed on standard output.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(RunningServerE2e, AnotherAccountOfTheMachineIsRefusedAndLogged) {
    // Only root may switch to another user id, so the test is skipped elsewhere and does not fail.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    const std::string url = "http://127.0.0.1:" + std::to_string(port());
    // curl as nobody; the status code ends the output.
    auto asNobody = [&](const std::string& curlArguments) {
        // `--clear-groups` also drops the extra groups of root, so the process keeps no rights of
        // the first account. `-w` prints a line break and the status code after the body, which is
        // why a refusal must end in `\n403`. Joining standard error to the output makes a failure
        // of the tools themselves visible in the test message.
        return commandOutput("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 20 -w '\\n%{http_code}' " +
                             curlArguments + " 2>&1");
    };
    std::vector<fs::path> configs;
    for (const auto& entry : fs::recursive_directory_iterator(home->configHome())) {
        if (entry.path().extension() == ".yml") configs.push_back(entry.path());
    }
    ASSERT_EQ(configs.size(), 1u);
    // Kept so that the `context.set` attempt below can be shown to have changed nothing, whatever
    // its answer says.
    const std::string configBefore = readFile(configs.front());

    // Covers reading through a command, changing the configuration, fetching an asset and the
    // health route, because the account is to be checked for every route and not just for
    // commands.
    const std::vector<std::string> attempts = {
        "-H 'Content-Type: application/json' -d '{\"command\":\"get\",\"args\":[\"docs/readme.md\"]}' " + url + "/api/run",
        "-H 'Content-Type: application/json' -d "
        "'{\"command\":\"context.set\",\"args\":[\"/\",\"Injected.\"],\"options\":{\"project\":\"docs\"}}' " +
            url + "/api/run",
        url + "/assets/docs/notes.txt",
        url + "/health",
    };
    for (const std::string& attempt : attempts) {
        const std::string out = asNobody(attempt);
        EXPECT_THAT(out, ::testing::EndsWith("\n403")) << attempt;
        EXPECT_THAT(out, HasSubstr("serves only the account that runs it")) << attempt;
        EXPECT_THAT(out, Not(HasSubstr("compost"))) << attempt;
        EXPECT_THAT(out, Not(HasSubstr("watering"))) << attempt;
    }
    EXPECT_EQ(readFile(configs.front()), configBefore);
    // The user id must be the one given to `setpriv` above. The log line may arrive a little after
    // the answer, hence the wait.
    EXPECT_TRUE(eventually([] { return readLogs(home->stateHome()).find("another account (uid 65534)") != std::string::npos; }));

    // The account that runs the server (root here) is served as before.
    Json got = run(R"({"command":"get","args":["docs/readme.md"]})");
    EXPECT_EQ(got["success"], true);
    // Uses the same tool without the change of account, which shows that the refusals were due to
    // the account and not to curl.
    EXPECT_THAT(commandOutput("curl -s --max-time 20 " + url + "/assets/docs/notes.txt"), HasSubstr("watering"));
}

TEST_F(RunningServerE2e, SlowClientsLeaveTheServerAnswerable) {
    constexpr int kSlowClients = 600;
    constexpr auto kDuration = std::chrono::seconds(20);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // This process holds a descriptor for each slow client, so it needs well over 600. A soft
    // limit below 1200 is raised to 2400, or to the hard limit if that is lower, which is as far
    // as a process may go without privileges. The new limit stays in force for the rest of the
    // process.
    if (limit.rlim_cur < 2 * kSlowClients) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kSlowClients);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    // Each client sends one header line a second and never ends its head;
    // one the server closed connects again.
    std::thread slow([&] {
        // -1 marks a slot without a connection. The slots start out that way, so the first pass
        // opens them all.
        std::vector<int> fds(kSlowClients, -1);
        // The blank line that would end the head is left out on purpose, so the server is kept
        // waiting for the rest of the request.
        const std::string start = "GET /health HTTP/1.1\r\nHost: " + host() + "\r\n";
        while (!done) {
            for (int& fd : fds) {
                if (fd >= 0) {
                    char byte;
                    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    // A return of 0 means the server closed its side. EAGAIN or EWOULDBLOCK only
                    // says that nothing has arrived yet, so the connection is still alive; other
                    // errors count as closed.
                    const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    // `MSG_NOSIGNAL` turns a write to a closed connection into an ordinary error.
                    // Without it SIGPIPE would end the whole test program.
                    if (closed || ::send(fd, "X-Slow: 1\r\n", 11, MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                if (fd < 0 && (fd = connectTo(port())) >= 0) {
                    // Counts connections ever made, including repeated ones by the same slot, so
                    // it can grow beyond 600 while fewer are open.
                    ++connections;
                    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0) {
                        ::close(fd);
                        fd = -1;
                    }
                }
            }
            // One second in ten short steps, so that the thread notices `done` within about a
            // tenth of a second.
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    });
    ASSERT_TRUE(eventually([&] { return connections >= kSlowClients; }, std::chrono::seconds(10)));

    // The bound is on answering at all while the slow clients hold on, with
    // room for a loaded machine; it is not a measure of speed.
    int answered = 0;
    int failed = 0;
    const auto end = std::chrono::steady_clock::now() + kDuration;
    while (std::chrono::steady_clock::now() < end) {
        // A new client in each round forces a new connection. Reusing an old one would not show
        // whether the server still accepts anyone while the slow clients hold on.
        httplib::Client http("127.0.0.1", port());
        http.set_connection_timeout(5);
        http.set_read_timeout(5);
        http.set_write_timeout(5);
        auto health = http.Get("/health");
        auto search = http.Post("/api/run", R"({"command":"search.lexical","args":["compost"]})", "application/json");
        if (health && health->status == 200 && search && search->status == 200 &&
            search->body.find("\"success\":true") != std::string::npos) {
            ++answered;
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Must be set before the join, because the thread loops until it sees the flag.
    done = true;
    slow.join();
    EXPECT_EQ(failed, 0) << answered << " answered";
    // Makes sure the loop did run, as zero failures out of zero attempts would prove nothing.
    EXPECT_GT(answered, 0);
    EXPECT_GE(connections.load(), kSlowClients);
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

TEST_F(RunningServerE2e, RequestHeadsAndBodiesAreBoundedHoweverFramed) {
    const std::string head = "POST /api/run HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n";
    // Frames a body in HTTP chunks: the size in hexadecimal, the data, and a final chunk of size
    // 0. The 20-byte command with a piece size of 7 gives chunks of 7, 7 and 6 bytes. `piece` must
    // be greater than zero, or the loop would not advance.
    auto chunked = [](const std::string& body, std::size_t piece) {
        std::string framed;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            framed += size + part + "\r\n";
        }
        return framed + "0\r\n\r\n";
    };
    // Each field gets its own number in the name, so the lines count as separate fields and cannot
    // be taken for repeats of one.
    auto fields = [](int count, std::size_t valueBytes) {
        std::string lines;
        for (int i = 0; i < count; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
        return lines;
    };
    const std::string command = R"({"command":"status"})";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    // The chunked bodies announce no total length, so the limit has to be enforced while reading.
    // The other requests state the 20 bytes of the command correctly, which leaves the head as the
    // only reason to refuse them. 50 fields pass and 150 do not; the last case sends more than
    // 200,000 bytes of header lines.
    const std::vector<Case> cases = {
        {"small chunked body", head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(command, 7), 200},
        {"chunked body over 1 MiB",
         head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             chunked(command + std::string(2 * 1024 * 1024, ' '), 64 * 1024),
         413},
        {"some header fields", head + fields(50, 20) + "Content-Length: 20\r\nConnection: close\r\n\r\n" + command, 200},
        {"too many header fields", head + fields(150, 20) + "Content-Length: 20\r\nConnection: close\r\n\r\n" + command,
         431},
        {"too many header bytes", head + fields(2000, 100) + "Content-Length: 20\r\nConnection: close\r\n\r\n" + command,
         431},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = rawRequest(port(), c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status != 200) {
            // A refused request must not have run the command, whose envelope would contain this
            // key.
            EXPECT_THAT(answer.body, Not(HasSubstr("\"success\""))) << c.name;
        }
    }
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

TEST_F(RunningServerE2e, AssetPathsCannotBeRacedOutOfTheRoot) {
    // "swap" is a folder with a file "passwd", then a link to /etc, then the folder again.
    const fs::path swap = docs / "swap";
    const fs::path folder = docs / "swap-folder";
    const fs::path link = docs / "swap-link";
    writeFile(folder / "passwd", "inside\n");
    fs::create_directory_symlink("/etc", link);
    // After this rename `swap` is the real folder, so the first requests can find the harmless
    // file.
    fs::rename(folder, swap);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        bool isFolder = true;
        while (!done) {
            // Link and folder trade places atomically.
            if (::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, (isFolder ? folder : link).c_str(), RENAME_EXCHANGE) != 0) {
                fs::rename(swap, isFolder ? folder : link);
                fs::rename(isFolder ? link : folder, swap);
            }
            isFolder = !isFolder;
        }
    });
    constexpr int kClients = 4;
    constexpr int kRequests = 5000;
    std::atomic<int> leaked{0};
    std::atomic<int> inside{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            httplib::Client http("127.0.0.1", port());
            http.set_read_timeout(30);
            for (int i = 0; i < kRequests; ++i) {
                auto answer = http.Get("/assets/docs/swap/passwd");
                // A failed transfer counts neither way. The same goes for an answer such as 404,
                // which is allowed while the names are changing places.
                if (!answer) continue;
                // The system's password file contains an entry beginning with these characters,
                // whereas the file inside the project holds only the word `inside`.
                if (answer->body.find("root:") != std::string::npos) ++leaked;
                if (answer->status == 200 && answer->body == "inside\n") ++inside;
            }
        });
    }
    for (auto& client : clients) client.join();
    // Set only after the clients have finished, so that the swapping goes on during all 20,000
    // requests.
    done = true;
    swapper.join();
    EXPECT_EQ(leaked.load(), 0);
    // Shows that the path was really served some of the time. If each request had been refused,
    // finding no outside content would mean little.
    EXPECT_GT(inside.load(), 0);

    // Links that stay inside the root still resolve, relative or absolute.
    writeFile(docs / "deep" / "nested" / "leaf.txt", "leaf words\n");
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // `docs/deep/nested`.
    fs::create_directory_symlink("deep/nested", docs / "rel-folder");
    fs::create_directory_symlink(docs / "deep", docs / "abs-folder");
    // Climbs out of `nested` and enters it again, so the target contains `..` but never leaves the
    // project.
    fs::create_symlink("../nested/leaf.txt", docs / "deep" / "nested" / "up-and-back.txt");
    for (const std::string target : {"/assets/docs/rel-folder/leaf.txt", "/assets/docs/abs-folder/nested/leaf.txt",
                                     "/assets/docs/abs-folder/nested/up-and-back.txt"}) {
        HttpAnswer answer = httpGet(port(), target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body, "leaf words\n") << target;
    }
}

TEST_F(RunningServerE2e, RangesAreAnsweredAsHttpSays) {
    // The last valid position is 38, where the `C` stands, and the ranges below are built around
    // this edge.
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABC";  // 39 bytes
    ASSERT_EQ(text.size(), 39u);
    writeFile(docs / "range.txt", text);
    struct Case {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    };
    // A suffix counts from the end: `-4` starts at 39 - 4 = 35 and gives `35-38/39`. An end or a
    // suffix beyond the file is cut to its size, while a start at 39 or later, or a suffix of 0,
    // cannot be met and gives 416. Several ranges, a reversed range, an unknown unit and plain
    // nonsense are ignored, so the whole file comes back with 200.
    const std::vector<Case> cases = {
        {std::nullopt, 200, std::nullopt, text},
        {"bytes=5-9", 206, "bytes 5-9/39", "56789"},
        {"bytes=0-100000000", 206, "bytes 0-38/39", text},
        {"bytes=30-", 206, "bytes 30-38/39", text.substr(30)},
        {"bytes=-4", 206, "bytes 35-38/39", text.substr(35)},
        {"bytes=-100", 206, "bytes 0-38/39", text},
        {"bytes=38-38", 206, "bytes 38-38/39", "C"},
        {"bytes=39-", 416, "bytes */39", ""},
        {"bytes=100-", 416, "bytes */39", ""},
        {"bytes=-0", 416, "bytes */39", ""},
        {"bytes=0-1,5-6", 200, std::nullopt, text},
        {"bytes=9-5", 200, std::nullopt, text},
        {"items=0-5", 200, std::nullopt, text},
        {"bytes=abc", 200, std::nullopt, text},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers;
        if (c.range) headers["Range"] = *c.range;
        HttpAnswer answer = httpGet(port(), "/assets/docs/range.txt", headers);
        const std::string label = c.range.value_or("no range");
        EXPECT_EQ(answer.status, c.status) << label;
        // Both sides are optional, so this also checks that the header is absent where a whole
        // file is sent.
        EXPECT_EQ(answer.header("content-range"), c.contentRange) << label;
        if (c.status != 416) {
            EXPECT_EQ(answer.body, c.body) << label;
            EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size())) << label;
        }
    }
    // Pipelined after a several-range request, the next answer still arrives.
    const int fd = connectTo(port());
    ASSERT_GE(fd, 0);
    // Both requests go out in one piece. Only the second asks to close the connection, so the
    // first answer has to be framed correctly for the next one to be found behind it.
    const std::string requests = "GET /assets/docs/range.txt HTTP/1.1\r\nHost: " + host() +
                                 "\r\nRange: bytes=0-1,5-6\r\n\r\nGET /health HTTP/1.1\r\nHost: " + host() +
                                 "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::string raw;
    char buffer[4096];
    // Reading stops when the server closes the connection. The time limit ends the loop after ten
    // seconds of silence if that does not happen.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_THAT(raw, HasSubstr(text));
    EXPECT_THAT(raw, HasSubstr("\"UP\""));
}

TEST_F(RunningServerE2e, OtherSitesCannotEmbedOrProbeProjectFiles) {
    struct Case {
        std::optional<std::string> fetchSite;
        int status;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200}, {"same-origin", 200}, {"none", 200}, {"cross-site", 403}, {"same-site", 403},
    };
    // The second file does not exist. Running both through the same table shows that a foreign
    // page cannot find out from the status which files a project has.
    for (const std::string target : {"/assets/docs/notes.txt", "/assets/docs/missing.txt"}) {
        for (const Case& c : cases) {
            std::map<std::string, std::string> headers;
            if (c.fetchSite) headers["Sec-Fetch-Site"] = *c.fetchSite;
            HttpAnswer answer = httpGet(port(), target, headers);
            const std::string label = target + " " + c.fetchSite.value_or("no Sec-Fetch-Site");
            // Expected on each answer, refusals and 404 included. It tells browsers not to hand
            // the response to pages from other origins.
            EXPECT_EQ(answer.header("cross-origin-resource-policy"), "same-origin") << label;
            if (c.status == 403) {
                // The same answer whether the file exists or not.
                EXPECT_EQ(answer.status, 403) << label;
                EXPECT_THAT(answer.body, Not(HasSubstr("watering"))) << label;
            } else {
                // Only requests that pass the site check learn whether the file is there.
                EXPECT_EQ(answer.status, target.find("missing") == std::string::npos ? 200 : 404) << label;
            }
        }
    }
}

TEST_F(RunningServerE2e, TheServingProcessMapsOneCxxRuntimeAndNoTlsOrCompressionLibrary) {
    ASSERT_EQ(httpGet(port(), "/health").status, 200);
    // Searching once first gives libraries that are loaded on demand the chance to appear in the
    // list read next.
    ASSERT_EQ(run(R"({"command":"search.lexical","args":["compost"]})")["exitCode"], 0);
    const std::string maps = readFile("/proc/" + std::to_string(server->pid()) + "/maps");
    // The program carries its C++ runtime; a second one would come from a loaded module.
    std::vector<std::string> absent = {"libssl", "libbrotli", "memfd:", "httplib"};
#ifndef __SANITIZE_ADDRESS__
    // A sanitised build takes the shared runtime the sanitiser needs instead.
    absent.push_back("libstdc++");
#endif
    // Looks for parts of names, so a library is found whatever version number follows its name.
    for (const std::string& library : absent) {
        EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
    }
}

// ---------------------------------------------------------------------------
// Vector and hybrid search through the endpoint, with the stand-in model
// server behind the live artifact tree.

class ServerSearchModelsE2e : public ::testing::Test {
protected:
    // Declared first, so it is taken before the other members are built and released after they
    // are gone. `workspace` in turn has to come after `home`, from which it is computed.
    vesk::testing::ModelPortsLock portsLock;
    E2eHome home;
    fs::path workspace = home.root() / "ws";

    // Runs inside the workspace folder, which therefore has to exist before the first call.
    RunResult vesk(const std::vector<std::string>& args) { return runVesk(home, args, {.workingDirectory = workspace}); }

    // An initialised workspace with the sample project, the stand-in model server behind llama-server.
    void addSampleProject() {
        writeStandInLlamaServer(layOutLiveTree(home.dataHome(), {}).at("llama-server"),
                                "--record " + (home.root() / "requests").string());
        fs::create_directories(workspace);
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        // Works on a copy, so tests can add files to the project without touching the fixtures.
        fs::copy(std::string(VESK_FIXTURES_DIR) + "/sample", workspace / "sample", fs::copy_options::recursive);
        ASSERT_EQ(vesk({"project", "add", "sample", "--name", "sample"}).exitCode, 0);
    }
};

TEST_F(ServerSearchModelsE2e, VectorAndHybridSearchRunAndTheModelServerStopsWithTheServer) {
    // The helper uses fatal assertions, which only leave the helper itself. This wrapper ends the
    // test as well when one of them fails.
    ASSERT_NO_FATAL_FAILURE(addSampleProject());
    // Creates the embeddings before the server starts, since vector search needs them to find
    // anything.
    RunResult embedded = vesk({"system", "embed"});
    ASSERT_EQ(embedded.exitCode, 0) << embedded.err;

    ServerProcess server(home, {"server"}, {.workingDirectory = workspace});
    ASSERT_TRUE(server.announced()) << server.err();
    // The stand-in expands a query into its bare words, kept when they differ from the query.
    for (const std::string command : {"search.vector", "search.hybrid"}) {
        HttpAnswer answer = httpPost(server.port(), "/api/run",
                                     R"({"command":")" + command + R"(","args":["compost pile?"],"options":{"format":"paths"}})");
        ASSERT_EQ(answer.status, 200);
        Json response = support::parseJsonStrict(answer.body);
        EXPECT_EQ(response["success"], true) << response.dump();
        EXPECT_EQ(response["exitCode"], 0) << response.dump();
        // The path format prints one address per line, so matching the start means that this file
        // is ranked first.
        EXPECT_THAT(response["stdout"].get<std::string>(), StartsWith("vesk://sample/guides/compost.txt\n"));
        EXPECT_THAT(response["data"].dump(), HasSubstr("compost.txt"));
    }
    // Gives the final check its meaning: processes of this home do exist while the server runs, so
    // their absence afterwards is a result of stopping it.
    EXPECT_THAT(processesMentioning(home.root().string()), Not(::testing::IsEmpty()));
    EXPECT_EQ(server.terminate(), 0);
    // Stopping the server also stops the model server it started.
    EXPECT_TRUE(eventually([&] { return processesMentioning(home.root().string()).empty(); }));
}

TEST_F(ServerSearchModelsE2e, AnAutomaticSyncThatSucceedsIsLoggedAndIndexesTheProjects) {
    ASSERT_NO_FATAL_FAILURE(addSampleProject());
    // Written after the project was added, so the file can become known only through the sync that
    // the server starts by itself.
    writeFile(workspace / "sample" / "late.md", "# Late\nadded after registration\n");

    ServerProcess server(home, {"server", "--auto-sync"}, {.workingDirectory = workspace});
    ASSERT_TRUE(server.announced()) << server.err();
    ASSERT_TRUE(eventually([&] { return readLogs(home.stateHome()).find("auto-sync") != std::string::npos; },
                           std::chrono::seconds(120)));
    // The wait ends as soon as `auto-sync` appears anywhere in the logs, and the outcome is
    // checked at once. The test thus relies on the outcome being the first line with that word; a
    // message at the start of a sync would end the wait too early.
    EXPECT_THAT(readLogs(home.stateHome()), HasSubstr("auto-sync finished"));
    HttpAnswer files = httpPost(server.port(), "/api/run", R"({"command":"project.files","args":["sample"]})");
    // Asks the running server and not a new process, so the answer shows that it sees the result
    // of its own sync without a restart.
    EXPECT_THAT(files.body, HasSubstr("vesk://sample/late.md"));
    EXPECT_EQ(server.terminate(), 0);
    EXPECT_EQ(server.out(), "");
}

}  // namespace
}  // namespace vesk::e2e
