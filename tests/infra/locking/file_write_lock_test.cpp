/*
 * Exercises the workspace write lock on real files in a temporary tree, with contention from a
 * second acquire in this process, a raw fcntl lock on a separate descriptor, and forked child
 * processes. The fixture gives each test its own lock path and attached log file. A typical
 * conflict test makes someone hold the lock, provokes a refusal through appErrorOf, and compares
 * the error's message, remediation and details with the owner record stored in the lock file. One
 * process can hold one lock at a time, whatever the path, so a test must close or drop its token
 * before the next acquire can succeed.
 */
#include "vesk/infra/locking/file_write_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/json.hpp"
#include "vesk/support/text.hpp"

// posix_spawnp takes the environment as an explicit argument, and POSIX leaves the declaration of
// this variable to the program.
extern char** environ;

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;
using testing::readFile;
using testing::writeFile;

// Used with regex_search, so text may come before and after it. The line feed at the end requires
// that nothing follows "metadata" on the same line.
const std::regex kReadWarning("WARN .* FileWriteLock - failed to read workspace lock owner metadata\\n");
// The fraction is either absent or exactly three, six or nine digits: "02.500Z" matches and
// "02.5Z" does not.
const std::regex kInstant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");

// The iterator holds a descriptor of its own on the directory while it counts, so the figure
// includes that one. It is meant for comparing two calls, not as an absolute number.
std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// All three values are passed as text because a field that cannot be reported appears as the word
// "unknown".
std::string expectedMessage(const std::string& pid, const std::string& command, const std::string& at) {
    return "Vesk is already running a write operation in this workspace." + std::string(support::kLineSeparator) +
           "  pid: " + pid + "   command: " + command + "   acquiredAt: " + at;
}

// The pid is inserted twice, and an unusable one goes in as it is shown elsewhere, giving "kill
// unknown".
std::string expectedRemediation(const std::string& pid) {
    return "Wait for it to finish, or verify that this PID belongs to Vesk before stopping it. Then retry." +
           std::string(support::kLineSeparator) + "  macOS/Linux: kill " + pid + "      Windows: taskkill /PID " + pid;
}

// Runs `action`, which must throw an AppException, and returns its error.
template <class F>
AppError appErrorOf(F&& action) {
    // Only AppException is caught here. Any other type leaves the helper and is reported by
    // GoogleTest as a failure of the running test.
    try {
        action();
    } catch (const AppException& e) {
        return e.error();
    }
    ADD_FAILURE() << "no AppException was thrown";
    // ADD_FAILURE does not stop the test, so the caller needs some value to go on with; the
    // failure is already recorded.
    return AppError(AppError::Code::INVALID_REQUEST, "no failure");
}

class FileWriteLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is built. The directories are left out on purpose of the setup, so acquire
        // has to create them, and tests that prepare the file themselves must create them first.
        lockPath_ = dir_ / "state" / "vesk" / "locks" / "ws.lock";
        logFile_ = dir_ / "logs" / "ws.log";
        Logging::configure(logFile_);
    }

    // Runs before the fixture's members are destroyed, so the log file is detached while tree_
    // still exists.
    void TearDown() override { Logging::configure(); }

    // What the log received since the previous call.
    std::string newLogText() {
        std::string all = fs::exists(logFile_) ? readFile(logFile_) : "";
        // substr throws when its start lies past the end, so the start is clamped in case the log
        // is now shorter than at the previous call.
        std::string fresh = all.substr(std::min(logSeen_, all.size()));
        logSeen_ = all.size();
        return fresh;
    }

    // Takes the operating-system lock the way another holder would, without
    // writing any owner record.
    int holdForeignLock() {
        fs::create_directories(lockPath_.parent_path());
        int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // The braces zero the whole structure. That matters for l_pid, which Linux requires to be
        // 0 for the F_OFD commands.
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        // The range must overlap the byte that FileWriteLock locks, or the two locks would not
        // conflict at all.
        request.l_start = FileWriteLock::kLockOffset;
        request.l_len = 1;
        // An open-file-description lock belongs to this one open of the file, so it conflicts with
        // a lock taken through another open even inside the same process. The caller owns the
        // returned descriptor, and closing it releases the lock.
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &request), 0);
        return fd;
    }

    testing::TempTree tree_;
    // Initialised from tree_, so it has to stay declared after it.
    fs::path dir_ = tree_.root();
    fs::path lockPath_;
    fs::path logFile_;
    std::size_t logSeen_ = 0;
};

TEST_F(FileWriteLockTest, AcquireCreatesTheLocksDirectoryAndWritesTheOwnerRecord) {
    FileWriteLock lock;
    auto token = lock.acquire(lockPath_, "vesk sync");
    const std::string content = readFile(lockPath_);
    support::Json record = support::parseJsonStrict(content);
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // The comparison covers the order too. These keys are not alphabetical, so it relies on the
    // JSON type keeping the order in which they appear in the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "command", "acquiredAt"}));
    EXPECT_EQ(record["pid"].get<std::int64_t>(), ::getpid());
    EXPECT_EQ(record["command"], "vesk sync");
    EXPECT_TRUE(std::regex_match(record["acquiredAt"].get<std::string>(), kInstant)) << content;
    EXPECT_EQ(content.back(), '}');  // compact, no line end after the object
    // find returns the first blank, so a space after an earlier colon or comma would give a
    // smaller index than the one between "vesk" and "sync".
    EXPECT_EQ(content.find(' ', 0), content.find("vesk sync") + 4);  // the only blank is inside the command
    token->close();
    // The file stays, holding the last holder's record.
    EXPECT_EQ(readFile(lockPath_), content);
}

TEST_F(FileWriteLockTest, TheRecordKeepsEveryCommandTextVerbatim) {
    // Besides the empty text, these hold quotes, a line feed and a non-ASCII letter; quotes and
    // line feeds must be escaped in JSON to come back unchanged.
    const std::string commands[] = {"", "vesk project add \"my notes\"", "line\nbreak \u00e9"};
    FileWriteLock lock;
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        // The token is destroyed at the end of each pass, which frees the lock for the next
        // command.
        auto token = lock.acquire(lockPath_, command);
        support::Json record = support::parseJsonStrict(readFile(lockPath_));
        ASSERT_TRUE(record.contains("command"));
        EXPECT_EQ(record["command"].get<std::string>(), command);
        EXPECT_EQ(record.size(), 3u);
    }
}

TEST_F(FileWriteLockTest, AStaleLongerRecordIsReplacedWhole) {
    fs::create_directories(lockPath_.parent_path());
    // The old record is over 500 bytes long and the new one far shorter. Overwriting without
    // cutting the file would leave the old tail after the new closing brace, and the content would
    // no longer be a single JSON object.
    writeFile(lockPath_, R"({"pid":999999,"command":")" + std::string(500, 'x') + R"(","acquiredAt":"2020-01-01T00:00:00Z"})");
    FileWriteLock lock;
    auto token = lock.acquire(lockPath_, "vesk system scan");
    support::Json record = support::parseJsonStrict(readFile(lockPath_));
    EXPECT_EQ(record["pid"].get<std::int64_t>(), ::getpid());
    EXPECT_EQ(record["command"], "vesk system scan");
}

TEST_F(FileWriteLockTest, ASecondAcquisitionInTheProcessNamesTheFirstOwnerWithoutTouchingFiles) {
    FileWriteLock lock;
    auto first = lock.acquire(lockPath_, "vesk sync");
    support::Json record = support::parseJsonStrict(readFile(lockPath_));
    const std::string pid = std::to_string(::getpid());
    const std::string at = record["acquiredAt"].get<std::string>();

    // A different path, so no file lock stands in the way: the refusal can only come from the rule
    // of one write operation per process.
    const fs::path otherWorkspace = dir_ / "elsewhere" / "locks" / "other.lock";
    AppError error = appErrorOf([&] { lock.acquire(otherWorkspace, "vesk project add"); });
    EXPECT_EQ(error.code, AppError::Code::WRITE_LOCKED);
    EXPECT_EQ(error.message, expectedMessage(pid, "vesk sync", at));
    EXPECT_EQ(error.remediation, expectedRemediation(pid));
    ASSERT_TRUE(error.details);
    EXPECT_EQ((*error.details)["pid"].get<std::int64_t>(), ::getpid());
    EXPECT_EQ((*error.details)["command"], "vesk sync");
    EXPECT_EQ((*error.details)["acquiredAt"], at);
    // The missing directory shows that the process-wide check comes before any work on the file
    // system.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

    first->close();
    auto second = lock.acquire(otherWorkspace, "vesk project add");
    EXPECT_TRUE(fs::exists(otherWorkspace));
}

TEST_F(FileWriteLockTest, DestroyingATokenReleasesTheLock) {
    FileWriteLock lock;
    { auto token = lock.acquire(lockPath_, "vesk sync"); }
    // The block above ended without a call to close(), so this succeeds only if the destructor
    // released the lock. The token returned here is dropped at once as well.
    EXPECT_NO_THROW(lock.acquire(lockPath_, "vesk sync"));
}

TEST_F(FileWriteLockTest, ASecondCloseDoesNothingEvenAfterAnotherCommandTookTheLock) {
    FileWriteLock lock;
    auto first = lock.acquire(lockPath_, "vesk sync");
    first->close();
    auto second = lock.acquire(lockPath_, "vesk system embed");
    first->close();  // must not free the slot or file of the current holder
    AppError error = appErrorOf([&] { lock.acquire(lockPath_, "vesk system clean"); });
    EXPECT_EQ(error.code, AppError::Code::WRITE_LOCKED);
    // The refusal names the second command, which shows that the late close of the first token
    // left the second owner's entry in place.
    EXPECT_NE(error.message.find("command: vesk system embed"), std::string::npos) << error.message;
    // This is the first call in the test, so it returns the whole log: the repeated close must not
    // have logged anything either.
    EXPECT_EQ(newLogText(), "");
}

TEST_F(FileWriteLockTest, ExactlyOneOfManySimultaneousAcquirersWins) {
    FileWriteLock lock;
    constexpr int kThreads = 8;
    // Each thread counts down and then waits, so none tries to acquire before all eight are
    // running.
    std::latch start(kThreads);
    std::vector<std::unique_ptr<app::WriteLock::Token>> tokens(kThreads);
    // Each thread writes only its own element, so no mutex is needed. With std::vector<bool>,
    // neighbouring elements could share a byte and the writes would race.
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                // Storing the token outside the thread keeps the lock held until after the join.
                // If it died with the thread, a late starter could acquire as well and there would
                // be two winners.
                tokens[i] = lock.acquire(lockPath_, "vesk sync " + std::to_string(i));
            } catch (const AppException& e) {
                // A refusal with any other code counts as 0, so the sum of losers would fall below
                // seven and fail the check.
                refused[i] = e.error().code == AppError::Code::WRITE_LOCKED ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    int losers = 0;
    for (int i = 0; i < kThreads; ++i) {
        winners += tokens[i] ? 1 : 0;
        losers += refused[i];
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, kThreads - 1);
}

// The pid, command and at members are the texts expected in the message, while details is what the
// error carries as data. The two can differ, and std::nullopt means that the error must carry no
// details.
struct RecordCase {
    const char* name;
    std::string content;
    std::string pid;
    std::string command;
    std::string at;
    std::optional<std::string> details;  // compact JSON of the expected details
    bool warns;
};

TEST_F(FileWriteLockTest, ConflictWithAnotherHolderReportsWhatTheRecordHolds) {
    const std::string at = "2026-03-01T09:15:02.518Z";
    const std::string full = R"({"pid":42,"command":"vesk sync","acquiredAt":"2026-03-01T09:15:02.518Z"})";
    // Fields that parse but cannot be shown become "unknown" one at a time, while details keep the
    // parsed record: pid -7 is shown as "unknown" but stays -7 in details. A record that is not a
    // valid object gives no details and a warning; an empty file gives neither. In the last case
    // the 70,000 blanks fill the whole 65,536-byte read, so the record behind them is never seen.
    const RecordCase cases[] = {
        {"full record", full, "42", "vesk sync", at, full, false},
        {"holder has not written yet", "", "unknown", "unknown", "unknown", std::nullopt, false},
        {"pid zero", R"({"pid":0,"command":"vesk sync","acquiredAt":"2026-03-01T09:15:02.518Z"})", "unknown",
         "vesk sync", at, R"({"pid":0,"command":"vesk sync","acquiredAt":"2026-03-01T09:15:02.518Z"})", false},
        {"negative pid", R"({"pid":-7,"command":"vesk sync","acquiredAt":"x"})", "unknown", "vesk sync", "x",
         R"({"pid":-7,"command":"vesk sync","acquiredAt":"x"})", false},
        {"blank command", R"({"pid":42,"command":"  \t","acquiredAt":"2026-03-01T09:15:02.518Z"})", "42", "unknown",
         at, R"({"pid":42,"command":"  \t","acquiredAt":"2026-03-01T09:15:02.518Z"})", false},
        {"only a pid", R"({"pid":42})", "42", "unknown", "unknown", R"({"pid":42})", false},
        {"null members", R"({"pid":null,"command":null,"acquiredAt":null})", "unknown", "unknown", "unknown",
         R"({"pid":0})", false},
        {"partial record", R"({"pid":42,"command":"vesk)", "unknown", "unknown", "unknown", std::nullopt, true},
        {"not JSON", "locked by someone", "unknown", "unknown", "unknown", std::nullopt, true},
        {"JSON array", "[42]", "unknown", "unknown", "unknown", std::nullopt, true},
        {"pid as text", R"({"pid":"42","command":"vesk sync"})", "unknown", "unknown", "unknown", std::nullopt, true},
        {"duplicate key", R"({"pid":42,"pid":43})", "unknown", "unknown", "unknown", std::nullopt, true},
        // Only the first 65,536 bytes are read.
        {"record then padding past the cap", full + std::string(70000, ' '), "42", "vesk sync", at, full, false},
        {"padding past the cap then record", std::string(70000, ' ') + full, "unknown", "unknown", "unknown",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Discards whatever earlier passes logged, so that the search for the warning below sees
        // only this case.
        newLogText();
        // Taken before the record is written because the helper also creates the directories and
        // the file on the first pass.
        int foreign = holdForeignLock();
        writeFile(lockPath_, c.content);
        // Counted after the foreign descriptor was opened, so that descriptor is in both counts
        // and cancels out.
        const std::size_t descriptorsBefore = openDescriptorCount();

        FileWriteLock lock;
        AppError error = appErrorOf([&] { lock.acquire(lockPath_, "vesk sync"); });
        EXPECT_EQ(error.code, AppError::Code::WRITE_LOCKED);
        EXPECT_EQ(error.message, expectedMessage(c.pid, c.command, c.at));
        EXPECT_EQ(error.remediation, expectedRemediation(c.pid));
        if (c.details) {
            ASSERT_TRUE(error.details);
            EXPECT_EQ(error.details->dump(), *c.details);
        } else {
            // The streamed dump is evaluated only when the check fails, which is when details are
            // present, so an empty optional is never dereferenced.
            EXPECT_FALSE(error.details) << error.details->dump();
        }
        const std::string log = newLogText();
        EXPECT_EQ(std::regex_search(log, kReadWarning), c.warns) << log;
        // A refused writer leaves the record alone and keeps no descriptor.
        EXPECT_EQ(readFile(lockPath_), c.content);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);

        ::close(foreign);
        // The slot is free again: once the other holder is gone, this works.
        EXPECT_NO_THROW(lock.acquire(lockPath_, "vesk sync")->close());
    }
}

TEST_F(FileWriteLockTest, UnusableLockPathsFailWithOperationFailed) {
    fs::create_directories(dir_ / "state");
    writeFile(dir_ / "state" / "blocker", "a file where a directory should be");
    fs::create_directories(dir_ / "state" / "locks" / "ws.lock");
    // The path as passed to acquire and the path as the message must print it, which differ when
    // the given one contains "..".
    struct Case {
        const char* name;
        fs::path given;
        fs::path shown;
    };
    // The test never creates "state/sub", yet the message must show the first path with "sub/.."
    // folded away. There the parent directories cannot be made below a regular file; in the second
    // case the lock path itself is a directory and cannot be opened for writing.
    const Case cases[] = {
        {"parent is a regular file", dir_ / "state" / "sub" / ".." / "blocker" / "locks" / "ws.lock",
         dir_ / "state" / "blocker" / "locks" / "ws.lock"},
        {"lock path is a directory", dir_ / "state" / "locks" / "ws.lock", dir_ / "state" / "locks" / "ws.lock"},
    };
    FileWriteLock lock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t descriptorsBefore = openDescriptorCount();
        AppError error = appErrorOf([&] { lock.acquire(c.given, "vesk sync"); });
        EXPECT_EQ(error.code, AppError::Code::OPERATION_FAILED);
        const std::string prefix = "Vesk could not acquire the workspace write lock: " + c.shown.string() + " ";
        EXPECT_EQ(error.message.substr(0, prefix.size()), prefix) << error.message;
        EXPECT_GT(error.message.size(), prefix.size());  // the cause's text follows
        EXPECT_EQ(error.remediation, "Check the lock directory permissions, then retry.");
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    }
    // No failure kept the process slot.
    EXPECT_NO_THROW(lock.acquire(lockPath_, "vesk sync"));
}

TEST_F(FileWriteLockTest, ALinkAtTheLockPathIsRefusedAndItsTargetLeftAlone) {
    fs::create_directories(lockPath_.parent_path());
    const fs::path target = dir_ / "precious.txt";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        // remove takes away the link itself, not its target, and merely returns false when nothing
        // is there, as on the first pass.
        fs::remove(lockPath_);
        fs::remove(target);
        if (!dangling) writeFile(target, "keep me");
        fs::create_symlink(target, lockPath_);

        FileWriteLock lock;
        AppError error = appErrorOf([&] { lock.acquire(lockPath_, "vesk sync"); });

        EXPECT_EQ(error.code, AppError::Code::OPERATION_FAILED);
        EXPECT_EQ(error.message,
                  "The workspace lock file is a symbolic link, which Vesk does not follow: " + lockPath_.string());
        EXPECT_EQ(error.remediation, "Remove the link, then retry.");
        // Opening a dangling link with O_CREAT would normally create its target, so the target's
        // absence shows that the link was not followed.
        if (dangling) EXPECT_FALSE(fs::exists(target)) << "nothing created through the link";
        else EXPECT_EQ(readFile(target), "keep me");
    }
}

TEST_F(FileWriteLockTest, TheLockFileIsPrivateWhateverTheUmask) {
    // With this umask a file requested as 0666 would become 0644, so the 0600 expected below
    // cannot come from the umask. The setting is process-wide and is put back as soon as the file
    // exists.
    const ::mode_t previous = ::umask(022);
    FileWriteLock lock;
    auto token = lock.acquire(lockPath_, "vesk sync");
    ::umask(previous);
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits from
    // the comparison.
    EXPECT_EQ(fs::status(lockPath_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileWriteLockTest, AnEmptyLockPathIsAMissingValue) {
    FileWriteLock lock;
    // appErrorOf does not fit here, since the expected type is support::MissingValue, whose text
    // is just the name of the missing argument.
    try {
        lock.acquire(fs::path(), "vesk sync");
        ADD_FAILURE() << "accepted an empty path";
    } catch (const support::MissingValue& e) {
        EXPECT_STREQ(e.what(), "lockFile");
    }
}

TEST(FileWriteLockInstantTest, PrintsTheShortestExactFraction) {
    using namespace std::chrono;
    const sys_days day = 2026y / March / 1;
    const system_clock::time_point base = day + 9h + 15min + 2s;
    // Digits come in groups of three: 518 ms needs three, 518,100 us needs six and keeps its
    // trailing zeros, and 100 ns needs nine. The nanosecond cases compile only where system_clock
    // counts in nanoseconds, as in libstdc++.
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {base, "2026-03-01T09:15:02Z"},
        {base + 518ms, "2026-03-01T09:15:02.518Z"},
        {base + 500ms, "2026-03-01T09:15:02.500Z"},
        {base + 1us, "2026-03-01T09:15:02.000001Z"},
        {base + 518100us, "2026-03-01T09:15:02.518100Z"},
        {base + 100ns, "2026-03-01T09:15:02.000000100Z"},
        {base + 999999999ns, "2026-03-01T09:15:02.999999999Z"},
    };
    for (const auto& [time, expected] : cases) EXPECT_EQ(FileWriteLock::formatInstant(time), expected);
}

// A process that holds the lock until told to finish. Signals 'L' once the lock
// is held, 'E' when acquisition failed.
class LockHolderProcess {
public:
    // The first two are sent to the child as the orders 'c' and 'x'; KILLED sends nothing and uses
    // SIGKILL.
    enum class Ending { CLOSE_AND_EXIT, EXIT_HOLDING, KILLED };

    LockHolderProcess(const fs::path& lockPath, const std::string& command) {
        // In each pair index 0 is the reading end and index 1 the writing end. One pipe carries
        // the order to the child, the other its signal back.
        int toChild[2];
        int fromChild[2];
        // Close-on-exec has no effect on fork, so the child below can still use both pipes, but a
        // program started with exec does not inherit them.
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            // The child is a copy of the test runner and must never return into it. Every path
            // therefore ends in _exit, which also skips static destructors and the flushing of
            // output buffers copied from the parent.
            try {
                FileWriteLock lock;
                auto token = lock.acquire(lockPath, command);
                char ready = 'L';
                if (::write(fromChild[1], &ready, 1) != 1) ::_exit(3);
                char order = 0;
                // Blocks with the lock held until the parent gives an order. If the parent goes
                // away instead, read returns 0 and the child ends with status 4.
                if (::read(toChild[0], &order, 1) != 1) ::_exit(4);
                if (order == 'c') token->close();
                ::_exit(0);  // 'x': ends with the token still open
            } catch (...) {
                char failed = 'E';
                (void)!::write(fromChild[1], &failed, 1);
                ::_exit(2);
            }
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
    }

    ~LockHolderProcess() {
        // The check on pid_ matters because kill(-1, ...) would signal every process the user may
        // signal, and -1 is what a failed fork leaves here. A child already waited for is skipped,
        // since its pid may have been reused.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(toChild_);
        ::close(fromChild_);
    }

    bool waitUntilHeld() {
        char signal = 0;
        // If the child dies without signalling, read returns 0 rather than blocking, because the
        // parent closed its own copy of the writing end in the constructor.
        return ::read(fromChild_, &signal, 1) == 1 && signal == 'L';
    }

    void end(Ending ending) {
        if (ending == Ending::KILLED) {
            ::kill(pid_, SIGKILL);
        } else {
            char order = ending == Ending::CLOSE_AND_EXIT ? 'c' : 'x';
            EXPECT_EQ(::write(toChild_, &order, 1), 1);
        }
        // waitpid returns only once the child has ended, so its descriptors are closed and the
        // lock can be taken as soon as end() returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        if (ending == Ending::KILLED) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool reaped_ = false;
};

TEST_F(FileWriteLockTest, AnotherProcessIsRefusedAtOnceAndTheLockIsFreeOnceTheHolderEnds) {
    using Ending = LockHolderProcess::Ending;
    const std::pair<Ending, const char*> endings[] = {
        {Ending::CLOSE_AND_EXIT, "holder closes its token and exits"},
        {Ending::EXIT_HOLDING, "holder exits without closing"},
        {Ending::KILLED, "holder is killed"},
    };
    for (const auto& [ending, name] : endings) {
        SCOPED_TRACE(name);
        LockHolderProcess holder(lockPath_, "vesk system scan");
        // Acquiring before the child holds the lock could succeed here and make the test fail at
        // random, so the signal is awaited first.
        ASSERT_TRUE(holder.waitUntilHeld());

        // This process holds no token at this point, so the refusal has to come from the lock on
        // the file.
        FileWriteLock lock;
        AppError error = appErrorOf([&] { lock.acquire(lockPath_, "vesk sync"); });
        EXPECT_EQ(error.code, AppError::Code::WRITE_LOCKED);
        ASSERT_TRUE(error.details);
        // The time was set by the child and cannot be predicted, so only its form is checked
        // before it is used to build the expected message.
        const std::string at = (*error.details)["acquiredAt"].get<std::string>();
        EXPECT_TRUE(std::regex_match(at, kInstant)) << at;
        EXPECT_EQ((*error.details)["pid"].get<std::int64_t>(), holder.pid());
        const std::string pid = std::to_string(holder.pid());
        EXPECT_EQ(error.message, expectedMessage(pid, "vesk system scan", at));
        EXPECT_EQ(error.remediation, expectedRemediation(pid));

        holder.end(ending);
        auto token = lock.acquire(lockPath_, "vesk sync");
        EXPECT_EQ(support::parseJsonStrict(readFile(lockPath_))["pid"].get<std::int64_t>(), ::getpid());
    }
}

// Forks a process that tries to acquire; true when it was refused with WRITE_LOCKED.
bool refusedInAnotherProcess(const fs::path& lockPath) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The exit status carries the answer back: 0 for WRITE_LOCKED, 1 for a successful
        // acquisition, 2 for another AppException and 3 for anything else.
        try {
            FileWriteLock lock;
            lock.acquire(lockPath, "vesk sync");
            ::_exit(1);
        } catch (const AppException& e) {
            ::_exit(e.error().code == AppError::Code::WRITE_LOCKED ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileWriteLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    FileWriteLock lock;
    auto token = lock.acquire(lockPath_, "vesk sync");
    // Traditional fcntl locks are lost when the process closes any descriptor of the file, even
    // one opened separately. This open and close provokes exactly that, for instance when other
    // code merely reads the record.
    int other = ::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ::close(other);
    EXPECT_TRUE(refusedInAnotherProcess(lockPath_));
    token->close();
    EXPECT_FALSE(refusedInAnotherProcess(lockPath_));
}

TEST_F(FileWriteLockTest, ChildProcessesDoNotInheritTheLock) {
    FileWriteLock lock;
    auto token = lock.acquire(lockPath_, "vesk sync");
    // posix_spawn passes on every descriptor that is not close-on-exec.
    pid_t child = -1;
    char sleepName[] = "sleep";
    // Long enough for the child to outlive the check below; it is killed and reaped right
    // afterwards.
    char seconds[] = "60";
    char* argv[] = {sleepName, seconds, nullptr};
    // Spawned while the token is open, so the lock's descriptor exists at that moment. An
    // inherited copy would share the same open file description, to which this kind of lock is
    // tied.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    token->close();
    const bool refused = refusedInAnotherProcess(lockPath_);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(refused) << "the spawned child kept the lock alive";
}

}  // namespace
}  // namespace vesk::infra
