#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;

std::string gunzip(const fs::path& file) {
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr) return "<unreadable>";
    std::string text;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return text;
}

class RollingSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = root / "w.log";
    }
    testing::TempTree tree;
    fs::path root = tree.root();
    fs::path file;
};

TEST_F(RollingSinkTest, RollsOnceTheFileHasReachedTheLimitAndKeepsThreeArchives) {
    std::ofstream(file) << std::string(99, 'p');  // an existing file is appended to
    auto sink = std::make_shared<RollingGzipFileSink>(file, 100, 3);
    spdlog::logger logger("Roll", sink);
    // Every record is longer than the limit, so each one after the first
    // finds a full file and starts a new one.
    const std::string padding(60, '.');
    logger.info("r0 {}", padding);  // 99 bytes before it: no roll yet
    std::string afterFirst = testing::readFile(file);
    EXPECT_EQ(afterFirst.substr(0, 99), std::string(99, 'p'));
    EXPECT_FALSE(fs::exists(sink->archive(1)));

    std::string previous = afterFirst;
    std::vector<std::string> rolled;  // every file content that went into an archive, oldest first
    for (int i = 1; i <= 5; ++i) {
        logger.info("r{} {}", i, padding);
        rolled.push_back(previous);
        previous = testing::readFile(file);
        EXPECT_NE(previous.find("Roll - r" + std::to_string(i)), std::string::npos);
        EXPECT_EQ(std::count(previous.begin(), previous.end(), '\n'), 1) << "a fresh file per roll";
    }
    EXPECT_EQ(gunzip(sink->archive(1)), rolled[4]);
    EXPECT_EQ(gunzip(sink->archive(2)), rolled[3]);
    EXPECT_EQ(gunzip(sink->archive(3)), rolled[2]);
    EXPECT_FALSE(fs::exists(root / "w.log.4.gz"));
    EXPECT_FALSE(fs::exists(root / "w.log.1.gz.tmp"));
}

TEST_F(RollingSinkTest, BelowTheLimitEverythingStaysInOneFile) {
    auto sink = std::make_shared<RollingGzipFileSink>(file, 10'000, 3);
    spdlog::logger logger("Roll", sink);
    for (int i = 0; i < 20; ++i) logger.info("line {}", i);
    std::string text = testing::readFile(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    EXPECT_FALSE(fs::exists(sink->archive(1)));
}

TEST_F(RollingSinkTest, AFileThatCannotBeOpenedRefusesToStart) {
    fs::create_directories(file);  // a directory where the file belongs
    try {
        RollingGzipFileSink sink(file);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "workspace log appender did not start");
    }
}

// Processes sharing one log used to count only their own bytes, remove the
// file others were still appending to and share one temporary archive name:
// with four writers about half of the records were lost.
TEST_F(RollingSinkTest, SeveralProcessesRollingOneFileLoseNoRecord) {
    constexpr int kProcesses = 4;
    constexpr int kLines = 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                auto sink = std::make_shared<RollingGzipFileSink>(file, 50'000, 20);
                spdlog::logger logger("Roll", sink);
                for (int i = 0; i < kLines; ++i) logger.info("writer {} line {} {}", p, i, std::string(40, '.'));
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string all = testing::readFile(file);
    int archives = 0;
    for (int index = 1; index <= 20; ++index) {
        const fs::path archive = fs::path(file.string() + "." + std::to_string(index) + ".gz");
        if (!fs::exists(archive)) continue;
        ++archives;
        all += gunzip(archive);
    }
    EXPECT_GE(archives, 5) << "the file was rolled while all of them wrote";
    std::set<std::string> records;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find("writer ");
        ASSERT_NE(start, std::string::npos) << line;
        EXPECT_TRUE(records.insert(line.substr(start, line.find(" .") - start)).second) << "twice: " << line;
    }
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kLines));
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
    }
}

TEST_F(RollingSinkTest, GzipRoundTrip) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += "line " + std::to_string(i) + "\n";
    std::ofstream(root / "plain.txt", std::ios::binary) << content;
    gzipFile(root / "plain.txt", root / "plain.txt.gz");
    EXPECT_EQ(gunzip(root / "plain.txt.gz"), content);
    EXPECT_THROW(gzipFile(root / "missing.txt", root / "x.gz"), std::exception);
}

}  // namespace
}  // namespace vesk::infra
