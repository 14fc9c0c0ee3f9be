/*
 * Checks the layout of a log line, the attaching and switching of the process-wide log file, the
 * context kept per thread, and the text made from a chain of exceptions. The fixture starts each
 * of its tests with no file attached and closes logging afterwards, because that state outlives a
 * single test. Loggers may be created before a file is attached, as they write to whichever file
 * is current at the time of the call. The tests read the file back without flushing, so a record
 * must have reached it when the logging call returns.
 */
#include "vesk/infra/logging/logging.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/logging/failure_trace.hpp"
#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty list, the same as an empty file. The line feed after
// the last record adds no extra entry.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::configure();
    }
    void TearDown() override {
        Logging::close();
    }
    testing::TempTree tree;
    fs::path root = tree.root();
};

TEST(LogLineFormat, LaysOutTimeLevelContextLoggerAndMessage) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so the month value 2 below is March.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // Lets mktime work out whether daylight saving applies. Since mktime reads the fields as local
    // time, the expected text holds in any time zone as long as the line prints local time.
    local.tm_isdst = -1;
    auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(12);
    struct Case {
        spdlog::level::level_enum level;
        LogContext::Values context;
        std::string line;
    };
    // The level is padded to five characters so the brackets line up. The keys run, ws and cmd are
    // printed even when unset, and a key such as "other" is left out.
    const Case cases[] = {
        {spdlog::level::info, {{"run", "1a2b3c4d"}, {"ws", "main"}, {"cmd", "vesk sync"}},
         "2024-03-05 07:08:09,012 INFO  [run=1a2b3c4d ws=main cmd=vesk sync] CommandRunner - hello"},
        {spdlog::level::warn, {{"ws", "main"}, {"other", "x"}},
         "2024-03-05 07:08:09,012 WARN  [run= ws=main cmd=] CommandRunner - hello"},
        {spdlog::level::err, {}, "2024-03-05 07:08:09,012 ERROR [run= ws= cmd=] CommandRunner - hello"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(time, c.level, c.context, "CommandRunner", "hello"), c.line);
    }
}

TEST_F(LoggingTest, NothingIsWrittenUntilALogFileIsAttached) {
    Logger logger("Test");
    // The single line expected at the end also shows that this record is discarded, not kept back
    // and written once a file is attached.
    logger.info("dropped");
    fs::path file = root / "logs" / "w.log";
    EXPECT_FALSE(Logging::currentLogFile());
    Logging::configure(file);
    EXPECT_EQ(Logging::currentLogFile(), std::optional<fs::path>(file));
    logger.info("kept {}", 1);
    Logging::close();
    logger.info("dropped again");
    std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] Test - kept 1"), std::string::npos) << lines[0];
}

TEST_F(LoggingTest, LevelInfoAndAboveAreWritten) {
    fs::path file = root / "w.log";
    Logging::configure(file);
    Logger logger("Levels");
    logger.debug("debug");
    logger.info("info");
    logger.warn("warn");
    logger.error("error");
    std::vector<std::string> lines = readLines(file);
    // Four records were logged, so the debug one is missing; the indexes below rely on that.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" INFO  [") , std::string::npos);
    EXPECT_NE(lines[1].find(" WARN  ["), std::string::npos);
    EXPECT_NE(lines[2].find(" ERROR ["), std::string::npos);
    EXPECT_FALSE(logger.isEnabled(spdlog::level::debug));
}

TEST_F(LoggingTest, AttachingTheSameFileAgainKeepsOneAppenderAndAnotherFileSwitches) {
    fs::path first = root / "a" / "one.log";
    fs::path second = root / "b" / "two.log";
    Logger logger("Attach");
    Logging::configure(first);
    Logging::configure(root / "a" / "." / "one.log");  // the same file, written differently
    logger.info("once");
    Logging::configure(second);
    logger.info("elsewhere");
    // A second appender on the same file would have written "once" twice, and a first file still
    // attached would also have received "elsewhere".
    EXPECT_EQ(readLines(first).size(), 1u) << "one record written once";
    EXPECT_EQ(readLines(second).size(), 1u);
}

TEST_F(LoggingTest, AFileThatCannotBeAttachedOnlyWarnsAndLogsNothing) {
    std::ofstream(root / "blocker") << "a file where a directory belongs";
    // A working file is attached first so the test can see that a failed switch detaches it
    // instead of falling back to it.
    Logging::configure(root / "ok.log");
    ::testing::internal::CaptureStderr();
    Logging::configure(root / "blocker" / "w.log");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: Could not configure Vesk logging: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_FALSE(Logging::currentLogFile()) << "the earlier file is not kept either";
    Logger("After").info("dropped");
    EXPECT_EQ(readLines(root / "ok.log").size(), 0u);
}

TEST_F(LoggingTest, AttachedFailureTraceFollowsTheLine) {
    fs::path file = root / "w.log";
    Logging::configure(file);
    std::exception_ptr failure;
    try {
        // The last argument is the cause. Its text shows up twice in the trace: appended to the
        // outer message and again on the "Caused by" line.
        throw app::AppException(app::AppError::Code::NOT_FOUND, "Outer.", std::nullopt,
                                std::make_exception_ptr(std::runtime_error("inner cause")));
    } catch (...) {
        failure = std::current_exception();
    }
    Logger("Trace").error(failure, "command failed with {}", "NOT_FOUND");
    std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Trace - command failed with NOT_FOUND"), std::string::npos);
    EXPECT_EQ(lines[1], "vesk::app::AppException: Outer. inner cause");
    EXPECT_EQ(lines[2], "Caused by: std::runtime_error: inner cause");
}

TEST_F(LoggingTest, ContextBelongsToItsThreadAndScope) {
    fs::path file = root / "w.log";
    Logging::configure(file);
    Logger logger("Context");
    {
        LogContext outer(LogContext::Values{{"run", "r1"}, {"ws", "w1"}, {"cmd", "vesk a"}});
        {
            // The inner context replaces the outer one as a whole instead of merging with it, so
            // ws and cmd are blank in that line. Leaving the block brings the outer values back.
            LogContext inner(LogContext::Values{{"run", "r2"}});
            logger.info("inner");
        }
        logger.info("outer");
        // Joined at once, which fixes the order of the lines. The new thread starts with an empty
        // context even though the outer one is active in the thread that created it.
        std::thread([&logger] { logger.info("other thread"); }).join();
    }
    logger.info("none");
    std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[run=r2 ws= cmd=] Context - inner"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[run=r1 ws=w1 cmd=vesk a] Context - outer"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[run= ws= cmd=] Context - other thread"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("[run= ws= cmd=] Context - none"), std::string::npos) << lines[3];
    EXPECT_TRUE(LogContext::current().empty());
}

TEST(FailureTraceDescribe, NamesEachFailureOfTheChain) {
    // Turns whatever the callable throws into an exception_ptr for the table; a callable that
    // returns normally yields a null pointer.
    auto capture = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    struct Case {
        std::exception_ptr failure;
        std::string trace;
    };
    const Case cases[] = {
        {capture([] { throw std::runtime_error("plain"); }), "std::runtime_error: plain"},
        {capture([] {
             try {
                 throw std::invalid_argument("deep");
             } catch (...) {
                 // Called inside the handler, so the exception being handled is stored as the
                 // cause. The thrown object has a library-made type derived from both, and the
                 // expected name below is the one libstdc++ gives it.
                 std::throw_with_nested(std::runtime_error("outer"));
             }
         }),
         "std::_Nested_exception<std::runtime_error>: outer\nCaused by: std::invalid_argument: deep"},
        {capture([] { throw 42; }), "int"},
        {std::exception_ptr(), ""},
    };
    // A thrown int has no message, so only its type name is printed, and a null pointer gives an
    // empty text.
    for (const auto& c : cases) EXPECT_EQ(FailureTrace::describe(c.failure), c.trace);
}

}  // namespace
}  // namespace vesk::infra
