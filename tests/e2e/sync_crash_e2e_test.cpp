// A sync killed at random moments, between changes to the files, must leave
// an index and a processing cache that SQLite finds whole, and the next
// uninterrupted sync must bring the index to exactly what a clean build of the
// same files in a fresh workspace gives: documents, bodies, full text, chunks
// and vectors. The stand-in model server embeds (deterministic vectors) and
// poppler extracts the PDFs, so every phase of a sync has work to be killed in.
// The seed is printed and can be set with VESK_CRASH_SEED to replay a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/model_ports_lock.hpp"
#include "e2e/crash_support.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"
#include "infra/extraction/extraction_test_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 100;
constexpr int kFiles = 300;
// An uninterrupted sync and a clean build are compared after every this many kills.
constexpr int kKillsPerComparison = 10;

// Progress that a phase of a sync writes as it starts (or, the second time
// chunking reports, as it ends and the first vectors are written).
struct Trigger {
    const char* text;
    int occurrence;
};
const std::vector<Trigger> phaseTriggers = {
    {"Preparing index", 1},    {"Updating index", 1},     {" - Extracting", 1},
    {"Chunking documents", 1}, {"Chunking documents", 2}, {"Embedding ready documents", 1},
    {"(100%)", 1},
};

// The phase a killed sync was in, from the last progress line it wrote.
std::string phaseOf(const RunResult& run) {
    if (run.exitCode == 0) return "finished";
    std::string last = run.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    struct Marker {
        const char* text;
        const char* phase;
    };
    static const Marker markers[] = {
        {"(100%)", "clean"},        {"Embedding", "embed"},        {"Chunking", "chunk"},
        {" - Extract", "extract"},  {"Updating index", "scan"},    {"Scanning project", "scan"},
        {"Preparing index", "scan"},
    };
    // Once every document is chunked, the vectors are being made.
    static const std::regex chunked("Chunking documents: ([0-9]+)/\\1");
    if (std::regex_match(last, chunked)) return "embed";
    for (const Marker& marker : markers) {
        if (last.find(marker.text) != std::string::npos) return marker.phase;
    }
    return last.empty() ? "start" : "other: " + last;
}

class SyncCrashE2e : public ::testing::Test {
protected:
    vesk::testing::ModelPortsLock portsLock;

    void SetUp() override {
        seed = crashSeed();
        random.seed(seed);
        for (int i = 0; i < kFiles; ++i) writeNewFile();
    }

    // Notes of a few dozen to over a thousand words (one to a few chunks),
    // some sharing a body, some HTML or JSON, and one-page PDFs.
    void writeNewFile() {
        const int number = nextNumber++;
        const fs::path folder = docs / ("d" + std::to_string(number % 7));
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        if (kind < 10) {
            writeFile(folder / ("p" + std::to_string(number) + ".pdf"), pdfNote(number));
        } else if (kind < 14) {
            writeFile(folder / ("h" + std::to_string(number) + ".html"),
                      "<html><body><h1>Page " + std::to_string(number) + "</h1><p>" +
                          generatedNote(random, "page", 80) + "</p></body></html>\n");
        } else if (kind < 17) {
            writeFile(folder / ("j" + std::to_string(number) + ".json"),
                      "{\"note\": " + std::to_string(number) + ", \"words\": \"heron otter " +
                          std::to_string(random() % 1000) + "\"}\n");
        } else if (kind < 22 && !bodies.empty()) {
            const auto shared = std::next(bodies.begin(), static_cast<long>(random() % bodies.size()));
            writeFile(folder / ("c" + std::to_string(number) + ".txt"), shared->second);
        } else {
            const int words = kind < 34 ? std::uniform_int_distribution<int>(700, 1600)(random)
                                        : std::uniform_int_distribution<int>(20, 400)(random);
            const std::string text = generatedNote(random, "Note " + std::to_string(number), words);
            const std::string name = kind % 2 == 0 ? "n" + std::to_string(number) + ".txt"
                                                   : "m" + std::to_string(number) + ".md";
            writeFile(folder / name, text);
            bodies[number] = text;
        }
    }

    std::string pdfNote(int number) {
        static const std::vector<std::string> words = {"kingfisher", "minnow", "lighthouse", "keeper", "badger",
                                                       "census",     "harbour", "ledger",    "compass", "gull"};
        std::vector<std::string> lines{"Report " + std::to_string(number)};
        for (int line = 0; line < 12; ++line) {
            std::string text;
            for (int w = 0; w < 8; ++w) text += words[random() % words.size()] + " ";
            lines.push_back(text);
        }
        return testing::pdfDocument(lines);
    }

    // Files edited, deleted and added, as a user would between syncs: a few,
    // or in a large round about a quarter of them.
    void changeFiles(bool large) {
        std::vector<std::string> files = listFiles(docs);
        std::shuffle(files.begin(), files.end(), random);
        const auto some = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const int scale = large ? static_cast<int>(files.size()) / 4 : 1;
        std::size_t next = 0;
        for (int edit = some(2, 12) * scale / (large ? 12 : 1); edit > 0 && next < files.size(); --edit, ++next) {
            const fs::path file = docs / files[next];
            if (file.extension() == ".pdf") {
                writeFile(file, pdfNote(nextNumber++));
            } else {
                writeFile(file, generatedNote(random, "Edited " + files[next], some(20, 1200)));
            }
        }
        for (int remove = some(0, large ? 12 : 4); remove > 0 && next < files.size(); --remove, ++next) {
            fs::remove(docs / files[next]);
        }
        for (int add = some(0, large ? 12 : 6); add > 0; --add) writeNewFile();
    }

    // The live tree a pull would leave, with the stand-in model server and the
    // PDF tool; the workspace registers the shared folder of documents.
    void prepare(const E2eHome& home) {
        const fs::path script = home.root() / "bin" / "llama-server";
        writeStandInLlamaServer(script, "--record " + (home.root() / "requests").string());
        layOutLiveTree(home.dataHome(), {{"llama-server", script}, {"pdfium", testing::pdfTextTool()}});
        const RunResult added = vesk(home, {"project", "add", docs.string(), "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    RunResult vesk(const E2eHome& home, const std::vector<std::string>& args, DelayedKill* killer = nullptr) {
        RunOptions options{.environment = {{"TMPDIR", home.root().string()}}};
        return runVesk(home, args, killer != nullptr ? killer->options(std::move(options)) : options);
    }

    // One uninterrupted sync, timed.
    std::chrono::microseconds sync(const E2eHome& home) {
        const auto before = Clock::now();
        const RunResult run = vesk(home, {"sync"});
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
        EXPECT_EQ(run.exitCode, 0) << "seed " << seed << "\n" << run.err;
        return took;
    }

    static fs::path database(const E2eHome& home) { return home.stateHome() / "vesk" / "main.sqlite"; }
    static fs::path cache(const E2eHome& home) { return home.stateHome() / "vesk" / "caches" / "cache.sqlite"; }

    // The clean build of the files as they are now, in a fresh workspace.
    IndexSnapshot cleanBuild(std::chrono::microseconds* took = nullptr) {
        E2eHome clean;
        prepare(clean);
        if (::testing::Test::HasFatalFailure()) return {};
        const std::chrono::microseconds duration = sync(clean);
        if (took != nullptr) *took = duration;
        return snapshotIndex(database(clean), clean.root() / "scratch");
    }

    std::uint32_t seed = 0;
    std::mt19937 random;
    E2eHome shared;
    fs::path docs = shared.root() / "docs";
    std::map<int, std::string> bodies;
    int nextNumber = 0;
};

TEST_F(SyncCrashE2e, SyncsKilledAtRandomMomentsLeaveWholeDatabasesAndTheNextSyncMatchesACleanBuild) {
    if (HasFatalFailure()) return;
    // A clean sync of the first files sets the span the first kills are spread over.
    std::chrono::microseconds fullSync{};
    const IndexSnapshot first = cleanBuild(&fullSync);
    ASSERT_EQ(first.integrity, "ok");
    ASSERT_FALSE(first.embeddings.empty());
    std::cout << "a clean sync of " << kFiles << " files takes " << fullSync.count() / 1000 << " ms\n";

    E2eHome workspace;
    prepare(workspace);
    if (HasFatalFailure()) return;
    std::map<std::string, int> phases;
    std::chrono::microseconds smallRound = fullSync / 4;  // until a sync after a small round finishes
    bool large = true;  // the first sync builds everything
    for (int kill = 1; kill <= kKills; ++kill) {
        const std::chrono::microseconds span = kill == 1 ? fullSync : large ? fullSync / 2 : smallRound;
        // Every other kill is timed from the start; the others from progress
        // of one phase, so that short phases are hit as well.
        Trigger trigger{"", 1};
        std::chrono::microseconds delay{};
        if (kill % 2 == 1) {
            delay = std::chrono::microseconds(
                std::uniform_int_distribution<long long>(0, span.count() * 6 / 5)(random));
        } else {
            trigger = phaseTriggers[std::uniform_int_distribution<std::size_t>(0, phaseTriggers.size() - 1)(random)];
            delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(0, 20000)(random));
        }
        const auto before = Clock::now();
        RunResult interrupted;
        {
            DelayedKill killer(delay, trigger.text, trigger.occurrence);
            interrupted = vesk(workspace, {"sync"}, &killer);
        }
        const std::string from = *trigger.text != '\0' ? "'" + std::string(trigger.text) + "'" : "the start";
        const std::string where = "kill " + std::to_string(kill) + " " + std::to_string(delay.count() / 1000) +
                                  " ms after " + from + ", seed " + std::to_string(seed);
        ASSERT_TRUE(interrupted.exitCode == 128 + SIGKILL || interrupted.exitCode == 0)
            << where << ": exit " << interrupted.exitCode << "\n" << interrupted.err;
        ++phases[phaseOf(interrupted)];
        // A sync that finished after a small round measures the span of the next small ones.
        if (interrupted.exitCode == 0 && !large) {
            smallRound = std::max(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before),
                                  fullSync / 10);
        }

        for (const fs::path& file : {database(workspace), cache(workspace)}) {
            if (fs::exists(file)) {
                EXPECT_EQ(integrityOf(file), "ok") << file.filename() << ", " << where;
            }
        }
        if (HasFailure()) return;

        if (kill % kKillsPerComparison == 0) {
            sync(workspace);
            const IndexSnapshot converged = snapshotIndex(database(workspace), workspace.root() / "scratch");
            ASSERT_EQ(converged.integrity, "ok") << where;
            const IndexSnapshot expected = cleanBuild();
            ASSERT_EQ(expected.integrity, "ok");
            ASSERT_EQ(differences(expected, converged), "") << "after " << where;
        }
        large = kill % kKillsPerComparison == kKillsPerComparison / 2;
        changeFiles(large);
    }

    std::cout << "kills by the phase they landed in:";
    for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count;
    std::cout << "\n";
    // Kills spread over a sync's length mostly land before it ends.
    EXPECT_GE(kKills - phases["finished"], kKills / 4);
    // No model server outlives the syncs that started it.
    const std::string marker = (workspace.root() / "requests").string();
    for (int wait = 0; wait < 500 && !processesMentioning(marker).empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(processesMentioning(marker).empty());
    // Nor does the preset file of a server whose start was killed.
    for (const std::string& file : listFiles(workspace.dataHome())) {
        EXPECT_EQ(file.find("/.vesk-llama-"), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace vesk::e2e
