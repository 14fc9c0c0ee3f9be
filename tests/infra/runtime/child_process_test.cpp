#include "vesk/infra/runtime/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "infra/runtime/runtime_test_support.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using namespace std::chrono_literals;
using testing::shell;

TEST(ChildProcessTest, MergesOutputAndStartsInTheWorkingDirectoryWithTheGivenVariables) {
    vesk::testing::TempTree dir;
    ::setenv("VESK_CHILD_INHERITED", "kept", 1);
    ::setenv("VESK_CHILD_REPLACED", "old", 1);
    auto child = ChildProcess::start(
        shell("echo out; echo err >&2; pwd; echo $VESK_CHILD_INHERITED $VESK_CHILD_REPLACED $VESK_CHILD_ADDED"),
        dir.root(), {{"VESK_CHILD_REPLACED", "new"}, {"VESK_CHILD_ADDED", "added"}});
    EXPECT_EQ(testing::readAll(*child),
              "out\nerr\n" + std::filesystem::canonical(dir.root()).string() + "\nkept new added\n");
    ::unsetenv("VESK_CHILD_INHERITED");
    ::unsetenv("VESK_CHILD_REPLACED");
    EXPECT_TRUE(child->waitFor(5s));
    EXPECT_FALSE(child->isAlive());
}

TEST(ChildProcessTest, InheritsNoDescriptorOfTheProgram) {
    // Opened the careless way, without close-on-exec, as a library might.
    const int file = ::open("/dev/null", O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 3);
    ASSERT_GE(socket, 3);
    const std::string script = "for fd in " + std::to_string(file) + " " + std::to_string(socket) +
                               "; do if [ -e /proc/$$/fd/$fd ]; then echo inherited $fd; fi; done; echo done";
    auto child = ChildProcess::start(shell(script), "/");
    EXPECT_EQ(testing::readAll(*child), "done\n");
    ::close(file);
    ::close(socket);
}

TEST(ChildProcessTest, StartFailuresNameTheExecutableAndTheCause) {
    vesk::testing::TempTree dir;
    struct Case {
        std::vector<std::string> commandLine;
        std::filesystem::path directory;
        std::string message;
    } cases[] = {
        {{(dir.root() / "missing-server").string()}, dir.root(),
         "Cannot start " + (dir.root() / "missing-server").string() + ": No such file or directory"},
        {{"/bin/sh"}, dir.root() / "gone",
         "Cannot start /bin/sh: cannot enter the working directory: No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            ChildProcess::start(c.commandLine, c.directory);
            ADD_FAILURE() << c.message;
        } catch (const support::IoError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ChildProcessTest, TerminationIsPoliteFirstAndForcedWhenIgnored) {
    auto polite = ChildProcess::start(shell("exec sleep 30"), "/");
    polite->requestTermination();
    EXPECT_TRUE(polite->waitFor(5s));

    vesk::testing::TempTree dir;
    auto stubborn = ChildProcess::start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"), "/");
    char buffer[16];
    ASSERT_GT(stubborn->readOutput(buffer, sizeof buffer), 0u);  // the trap is set
    stubborn->requestTermination();
    EXPECT_FALSE(stubborn->waitFor(200ms));
    stubborn->kill();
    EXPECT_TRUE(stubborn->waitFor(5s));
    // Reaped, not left as a zombie.
    EXPECT_EQ(testing::processState(stubborn->pid()), 0);
}

TEST(ChildProcessTest, CloseOutputEndsAReaderWhileTheStreamStaysOpen) {
    // The background sleep keeps the write end open after the shell is killed.
    auto child = ChildProcess::start(shell("sleep 3 & echo started; wait"), "/");
    std::string seen;
    std::thread reader([&] { seen = testing::readAll(*child); });
    ASSERT_TRUE(testing::waitUntil([&] { return child->isAlive(); }));
    std::this_thread::sleep_for(100ms);
    child->kill();
    child->closeOutput();
    reader.join();
    EXPECT_EQ(seen, "started\n");
}

TEST(ChildProcessTest, LoopbackPortProbeSeesATakenPort) {
    testing::LoopbackServer server;
    EXPECT_FALSE(canBindLoopbackPort(server.port()));
    EXPECT_TRUE(canBindLoopbackPort(testing::unusedPort()));
    EXPECT_FALSE(canBindLoopbackPort(0));
    EXPECT_FALSE(canBindLoopbackPort(70000));
}

// A server that closes its side first leaves the connection in TIME_WAIT on
// its own port for a minute; that port is free for a new server all the same.
TEST(ChildProcessTest, LoopbackPortProbeTakesAPortWithOnlyClosedConnectionsLeft) {
    auto socketOn = [](int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return std::pair{fd, address};
    };
    const int port = testing::unusedPort();
    auto [listener, address] = socketOn(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto [client, unused] = socketOn(0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server's side closes first and keeps the TIME_WAIT
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    ::close(listener);
    EXPECT_TRUE(canBindLoopbackPort(port));
}

}  // namespace
}  // namespace vesk::infra
