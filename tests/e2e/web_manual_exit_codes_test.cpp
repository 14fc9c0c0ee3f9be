// The web page manual's table of exit codes against the built program: each
// row names the situations it covers (data-exit-cases), and each situation is
// produced here and must end with the row's code. A situation the table lacks,
// or one it names that is not produced here, fails as well.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

std::string attribute(std::string_view tag, std::string_view name) {
    const std::string marker = std::string(name) + "=\"";
    const std::size_t at = tag.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + marker.size();
    return std::string(tag.substr(start, tag.find('"', start) - start));
}

// Situation name to the exit code its row gives.
std::map<std::string, int> manualExitCodes() {
    const std::string_view html = support::requireResource("web/index.html");
    std::map<std::string, int> codes;
    for (std::size_t at = html.find("<tr data-exit-code="); at != std::string_view::npos;
         at = html.find("<tr data-exit-code=", at + 1)) {
        const std::string_view tag = html.substr(at, html.find('>', at) - at);
        const int code = std::stoi(attribute(tag, "data-exit-code"));
        std::istringstream cases(attribute(tag, "data-exit-cases"));
        for (std::string name; cases >> name;) EXPECT_TRUE(codes.emplace(name, code).second) << "twice: " << name;
    }
    return codes;
}

TEST(WebManualExitCodes, EachSituationEndsWithTheCodeTheManualGives) {
    E2eHome home;
    const fs::path work = home.home() / "work";
    fs::create_directories(work / "notes");
    writeFile(work / "notes" / "keys.md", "Rotate the signing keys.\n");
    auto vesk = [&](const std::vector<std::string>& args) {
        return runVesk(home, args, {.workingDirectory = work});
    };
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    ASSERT_EQ(vesk({"project", "add", "notes"}).exitCode, 0);

    const std::map<std::string, std::vector<std::string>> situations = {
        {"success", {"project", "list"}},
        {"get-all", {"get", "vesk://notes/keys.md"}},
        {"failure", {"project", "show", "nosuch"}},
        {"get-none", {"get", "vesk://notes/missing.md"}},
        {"invalid-request", {"project", "update", "notes"}},
        {"get-partial", {"get", "vesk://notes/keys.md", "vesk://notes/missing.md"}},
    };
    const std::map<std::string, int> manual = manualExitCodes();
    for (const auto& [name, args] : situations) {
        const auto row = manual.find(name);
        if (row == manual.end()) {
            ADD_FAILURE() << "the manual's exit codes do not cover " << name;
            continue;
        }
        const RunResult run = vesk(args);
        EXPECT_EQ(run.exitCode, row->second) << name << "\n" << run.err;
    }
    for (const auto& [name, code] : manual) {
        EXPECT_TRUE(situations.count(name)) << "the manual names a situation this test does not produce: " << name;
    }
}

}  // namespace
}  // namespace vesk::e2e
