// The layers of src/vesk hold: a file may include only its own layer and the
// layers after it in main → exec → cli → http → infra → app → domain →
// support. Every `#include "vesk/<layer>/…"` of every file under src/ is read;
// a file outside the known layers, or an include of an unknown one, fails too,
// so a new folder has to take its place in the order first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kLayers = {"main", "exec", "cli", "http", "infra", "app", "domain", "support"};

std::optional<std::size_t> rankOf(std::string_view layer) {
    auto found = std::find(kLayers.begin(), kLayers.end(), layer);
    if (found == kLayers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - kLayers.begin());
}

// The layer a line includes from, absent for any other line. Lines that only
// mention an include (comments, strings) do not start with "#".
std::optional<std::string> includedLayer(const std::string& line) {
    static const std::regex include(R"(^\s*#\s*include\s*[<"]vesk/([^/">]+)/)");
    if (line.find("include") == std::string::npos) return std::nullopt;
    std::smatch match;
    if (!std::regex_search(line, match, include)) return std::nullopt;
    return match[1].str();
}

// Why `fromLayer` may not include `line`, absent when it may.
std::optional<std::string> violation(std::string_view fromLayer, const std::string& line) {
    const std::optional<std::string> to = includedLayer(line);
    if (!to) return std::nullopt;
    const std::optional<std::size_t> toRank = rankOf(*to);
    if (!toRank) return "includes \"" + *to + "\", which is in no layer of the order";
    if (*toRank < *rankOf(fromLayer)) return std::string(fromLayer) + " may not include " + *to;
    return std::nullopt;
}

// The file's layer: its first folder under src/vesk, or "main" for the files
// directly inside it.
std::string layerOf(const fs::path& relative) {
    auto first = relative.begin();
    return std::next(first) == relative.end() ? "main" : first->string();
}

TEST(LayerOrder, TheRuleReadsIncludeLinesAndAllowsOnlyDownwardArrows) {
    struct Case {
        std::string_view from;
        std::string line;
        bool allowed;
    };
    const Case cases[] = {
        {"main", R"(#include "vesk/exec/vesk_application.hpp")", true},
        {"exec", R"(#include "vesk/cli/command_tree.hpp")", true},
        {"infra", R"(#include "vesk/infra/logging/logging.hpp")", true},
        {"support", R"(#include "vesk/support/text.hpp")", true},
        {"domain", R"(#include "vesk/app/common/app_error.hpp")", false},
        {"cli", R"(#include "vesk/exec/command_runner.hpp")", false},
        {"app", R"(  #  include <vesk/infra/logging/logging.hpp>)", false},
        {"support", R"(#include "vesk/main/x.hpp")", false},
        {"http", R"(#include "vesk/plugins/x.hpp")", false},  // not a layer
        {"domain", R"(// #include "vesk/app/common/app_error.hpp")", true},
        {"domain", R"(#include <string>)", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!violation(c.from, c.line).has_value(), c.allowed) << c.from << ": " << c.line;
    }
}

TEST(LayerOrder, NoSourceFileIncludesALayerBeforeItsOwn) {
    const fs::path sources = fs::path(VESK_SOURCE_DIR) / "vesk";
    ASSERT_TRUE(fs::is_directory(sources)) << sources;
    std::vector<std::string> failures;
    std::size_t includesRead = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sources)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(sources);
        const std::string layer = layerOf(relative);
        const std::string name = (fs::path("src/vesk") / relative).generic_string();
        if (!rankOf(layer)) {
            failures.push_back(name + ": in \"" + layer + "\", which is in no layer of the order");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (includedLayer(line)) ++includesRead;
            if (std::optional<std::string> why = violation(layer, line)) {
                failures.push_back(name + ":" + std::to_string(number) + ": " + line + "  (" + *why + ")");
            }
        }
    }
    // Nothing read would pass without checking anything.
    EXPECT_GT(includesRead, 0u);
    std::string report;
    for (const std::string& failure : failures) report += "\n  " + failure;
    EXPECT_TRUE(failures.empty()) << "includes against main → exec → cli → http → infra → app → domain → support:"
                                  << report;
}

}  // namespace
}  // namespace vesk
