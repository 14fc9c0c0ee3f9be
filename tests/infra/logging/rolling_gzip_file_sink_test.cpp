#include "vesk/infra/logging/rolling_gzip_file_sink.hpp"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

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

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RollingSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-rolling-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        file = root / "w.log";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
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
    std::string afterFirst = readAll(file);
    EXPECT_EQ(afterFirst.substr(0, 99), std::string(99, 'p'));
    EXPECT_FALSE(fs::exists(sink->archive(1)));

    std::string previous = afterFirst;
    std::vector<std::string> rolled;  // every file content that went into an archive, oldest first
    for (int i = 1; i <= 5; ++i) {
        logger.info("r{} {}", i, padding);
        rolled.push_back(previous);
        previous = readAll(file);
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
    std::string text = readAll(file);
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
