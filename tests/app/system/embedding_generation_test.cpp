// The embedding phase against in-process fakes of the index and the model
// client: planning and writing chunks, slices of 32, the report and progress
// events, the model check, slice failures that skip and failures that end the
// phase. Every case runs with counts on the caller's thread and on helper
// threads, and must give the same result both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/system/fake_search_models.hpp"
#include "app/system/fake_semantic_index.hpp"
#include "common/file_io.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/infra/logging/app_log_sink.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

using embedtest::budgetOf;
using embedtest::FakeSearchModels;
using embedtest::FakeSemanticIndex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using WorkUnit = ProgressEvent::WorkUnit;

// Builds a configuration in which every named project is rooted at /srv/<name>, includes every
// file and excludes none, so a test picks its projects by name alone. The fixture configures docs
// and notes; a document added under another project name would not belong to a configured project.
domain::VeskConfig configWith(const std::vector<std::string>& names) {
    std::vector<domain::ProjectConfig> projects;
    for (const std::string& name : names) {
        projects.emplace_back(domain::ProjectName(name), "/srv/" + name, std::vector<std::string>{"**/*"},
                              std::vector<std::string>{}, true, true);
    }
    return domain::VeskConfig(1, std::move(projects), {});
}

// Pads to two digits so that paths sort in numeric order: 5 gives "05", which comes before "10".
// The slice tests count on this, since d32 must be the 33rd document; unpadded, d10 would sort
// before d2. It holds for 0 to 99.
std::string twoDigits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// Parameters: counting threads, and the number of work items read from the index at a time.
class EmbeddingGenerationTest : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
protected:
    // The phase gets pointers to the fakes and a clock that moves 1.25 s with each read. Reads of
    // 0 and 1,250,000,000 ns make the "1.3s" in the expected messages, so one more clock read
    // between start and end would make it 2.5 s and break them.
    EmbeddingGenerationTest()
        : store(configWith({"docs", "notes"})),
          generation(
              &store, &index, &models, [this] { return clockReads++ * 1'250'000'000LL; }, std::get<0>(GetParam()), std::get<1>(GetParam())) {
        // The warnings the phase logs reach the log file as in the program.
        LogSink::install(&logSink);
    }
    // The body runs before any member is destroyed, so the sink is uninstalled while logSink still
    // exists. Without this, the installed pointer would outlive the fixture and dangle into the
    // next test.
    ~EmbeddingGenerationTest() override { LogSink::install(nullptr); }

    // Restarts the clock, so that each run of a test reports the same duration, but keeps the
    // events: a second run appends to those of the first. The index and the model log also carry
    // over, which the tests of repeated runs rely on.
    OperationReport run(const std::vector<std::string>& projects = {}) {
        clockReads = 0;
        return generation.generate("/cfg/main.yml", "/state/main.sqlite", projects, token,
                                   [this](const ProgressEvent& event) { events.push_back(event); });
    }

    // `count` documents docs/d00.md … each with a one-chunk body naming it.
    void addDocuments(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "d" + twoDigits(i);
            // The name goes into the body as well as the title, so no two documents share content
            // and each brings its own chunk. The body has 20 ASCII characters, hence 20 tokens in
            // the fake tokenizer.
            index.addDocument("docs", name + ".md", name, "body of document " + name);
        }
    }

    // Collects the running totals in the order they were reported, one per embedding event. The
    // totals count chunks dealt with, skipped ones included, so they can exceed the number of
    // stored embeddings.
    std::vector<std::int64_t> embeddingProgress() const {
        std::vector<std::int64_t> done;
        for (const ProgressEvent& event : events) {
            if (event.message == "Embedding ready documents") {
                EXPECT_EQ(event.unit, WorkUnit::CHUNKS);
                // Dereferenced without a check: an embedding event must carry a completed count.
                done.push_back(*event.completed);
            }
        }
        return done;
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        for (const ProgressEvent& event : events) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (event.message.rfind("Warning: ", 0) == 0) lines.push_back(event.message);
        }
        return lines;
    }

    // One size per embedBatch call, in call order. An input dropped before the request is not in
    // its batch, so a full slice can show up here as fewer than 32.
    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& batch : models.batches()) sizes.push_back(batch.size());
        return sizes;
    }

    infra::AppLogSink logSink;
    testing::MemoryConfigStore store;
    FakeSemanticIndex index;
    FakeSearchModels models;
    testing::FakeToken token;
    std::int64_t clockReads = 0;
    std::vector<ProgressEvent> events;
    // Declared last because members are built in declaration order and destroyed in reverse: the
    // store, index, models and clock counter it points to exist before it and outlast it.
    EmbeddingGeneration generation;
};

// With an empty index both counts are zero. The run still records the index as complete, and it
// sends no event at all, not even one with a total of zero.
TEST_P(EmbeddingGenerationTest, NothingToDoReportsThatWithoutProgress) {
    const OperationReport report = run();
    EXPECT_EQ(report.action(), "embed");
    EXPECT_EQ(report.message(), "All ready documents already have embeddings in 1.3s.");
    EXPECT_EQ(report.counts(), (OperationReport::Counts{{"documents", 0}, {"chunks", 0}}));
    EXPECT_TRUE(events.empty());
    // The counts tell that there is nothing to do; no page of work is read.
    EXPECT_THAT(index.calls, ElementsAre("openExistingForWrite", "resetSemanticIndexForRecipe", "semanticIndexComplete",
                                         "chunkingWorkCount", "embeddingWorkCount", "recordSemanticIndexComplete"));
}

TEST_P(EmbeddingGenerationTest, ACompleteIndexIsRecordedSoTheNextRunSkipsTheCountsUntilSomethingIsWritten) {
    index.addDocument("docs", "a.md", "Alpha", "alpha text");
    EXPECT_EQ(run().message(), "Embedded 1 chunks from 1 documents in 1.3s.");
    EXPECT_EQ(index.calls.back(), "recordSemanticIndexComplete");

    // The fake appends to its call list, so it is cleared to leave just the calls of the second
    // run.
    index.calls.clear();
    const OperationReport again = run();
    EXPECT_EQ(again.message(), "All ready documents already have embeddings in 1.3s.");
    EXPECT_EQ(again.counts(), (OperationReport::Counts{{"documents", 0}, {"chunks", 0}}));
    // The completeness check answers yes this time, so the run ends there: no counts, no work
    // pages, and no new record.
    EXPECT_THAT(index.calls, ElementsAre("openExistingForWrite", "resetSemanticIndexForRecipe", "semanticIndexComplete"));

    // A new document drops the record: it is embedded, not skipped.
    index.addDocument("notes", "b.md", "Beta", "beta text");
    EXPECT_EQ(run().message(), "Embedded 1 chunks from 1 documents in 1.3s.");
    // The embedding from the first run is kept beside the new one; only the missing document was
    // sent.
    EXPECT_EQ(index.embeddings.size(), 2u);
}

// Four documents hold two distinct contents that yield chunks. "shared text" is chunked once but
// embedded twice, because the title is part of the text sent. The whitespace-only body gives no
// chunk, and its document is left out of the reported counts.
TEST_P(EmbeddingGenerationTest, SharedContentIsChunkedOnceAndEmbeddedPerDocument) {
    index.addDocument("docs", "a.md", "Alpha", "shared text");
    index.addDocument("notes", "b.md", "", "shared text");
    index.addDocument("docs", "c.md", "  ", "own text");
    index.addDocument("docs", "blank.md", "Blank", " \t\r\n");

    const OperationReport report = run();
    EXPECT_EQ(report.message(), "Embedded 3 chunks from 3 documents in 1.3s.");
    EXPECT_EQ(report.counts(), (OperationReport::Counts{{"documents", 3}, {"chunks", 3}}));
    EXPECT_EQ(index.chunksByContent.size(), 2u);
    // By project, path and chunk index; a blank title is written "none".
    ASSERT_EQ(models.batches().size(), 1u);
    EXPECT_THAT(models.batches()[0], ElementsAre("title: Alpha | text: shared text", "title: none | text: own text",
                                                 "title: none | text: shared text"));
    EXPECT_EQ(index.embeddings.size(), 3u);
    // The stored count is that of the text sent, title included.
    const std::map<std::int64_t, std::string> sent = {{1, "title: Alpha | text: shared text"},
                                                      {2, "title: none | text: shared text"},
                                                      {3, "title: none | text: own text"}};
    for (const auto& [key, write] : index.embeddings) {
        // With one token per ASCII character, the first text counts 7 + 5 + 9 + 11 = 32 tokens,
        // while its body alone would count 11. Storing the count taken during chunking would fail
        // here.
        EXPECT_EQ(write.inputTokenCount, FakeSearchModels::tokensOf(sent.at(write.documentId)));
    }
    ASSERT_EQ(events.size(), 4u);
    // Chunking progress counts distinct contents, so the total is 2 and not 3 or 4. It opens with
    // an event at zero; embedding progress has no such event and reports once per finished slice.
    EXPECT_EQ(events[0], ProgressEvent("Chunking documents", 0, 2, WorkUnit::FILES));
    EXPECT_EQ(events[1], ProgressEvent("Chunking documents", 1, 2, WorkUnit::FILES));
    EXPECT_EQ(events[2], ProgressEvent("Chunking documents", 2, 2, WorkUnit::FILES));
    EXPECT_EQ(events[3], ProgressEvent("Embedding ready documents", 3, 3, WorkUnit::CHUNKS));

    // The same recipe keeps what is there: the next run finds nothing to do.
    models.clearLog();
    EXPECT_EQ(run().message(), "All ready documents already have embeddings in 1.3s.");
    EXPECT_TRUE(models.batches().empty());
    EXPECT_EQ(index.embeddings.size(), 3u);
}

// 70 chunks split into 32 + 32 + 6. The sizes must stay the same when work is read in pages of 1
// or 5, so a slice has to be filled across page ends and not cut at them.
TEST_P(EmbeddingGenerationTest, SeventyChunksGoInSlicesOfThirtyTwo) {
    addDocuments(70);
    const OperationReport report = run();
    EXPECT_EQ(report.message(), "Embedded 70 chunks from 70 documents in 1.3s.");
    EXPECT_THAT(batchSizes(), ElementsAre(32u, 32u, 6u));
    EXPECT_THAT(embeddingProgress(), ElementsAre(32, 64, 70));
    EXPECT_EQ(index.embeddings.size(), 70u);
    EXPECT_TRUE(warnings().empty());
}

TEST_P(EmbeddingGenerationTest, AnOverLongInputIsSkippedAloneAndTheRestOfItsSliceStored) {
    // The limit is 20 + 128 = 148. An ordinary body of 20 tokens just fits the chunk budget of 20,
    // and with its title and labels it is sent as 7 + 3 + 9 + 20 = 39 tokens.
    models.metadata = budgetOf(20);  // inputs of up to 148 tokens
    addDocuments(70);
    // The body is short enough to be one chunk; the title makes the input too long: 7 + 150 + 9 +
    // 10 = 176 tokens against 148. Chunking looks at the body alone, so this shows up only when
    // the full input is counted.
    index.addDocument("docs", "d05b.md", std::string(150, 'T'), "short body");
    // The process id keeps test processes that run at the same time from writing to one another's
    // log.
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("vesk-embed-log-" + std::to_string(::getpid()) + ".log");
    infra::Logging::configure(log);
    const OperationReport report = run();
    // The log is closed before the assertions read the file.
    infra::Logging::close();

    EXPECT_EQ(report.message(), "Embedded 70 chunks from 70 documents; skipped 1 failed chunks in 1.3s.");
    EXPECT_EQ(report.counts(), (OperationReport::Counts{{"documents", 70}, {"chunks", 70}}));
    // d05b.md sorts seventh: its slice sends the other 31.
    EXPECT_THAT(batchSizes(), ElementsAre(31u, 32u, 7u));
    EXPECT_THAT(embeddingProgress(), ElementsAre(32, 64, 71));
    EXPECT_EQ(index.embeddings.size(), 70u);
    EXPECT_THAT(warnings(), ElementsAre("Warning: Skipped chunk 0 of vesk://docs/d05b.md: A document chunk exceeds "
                                        "the embedding model context."));
    EXPECT_THAT(testing::readFile(log), HasSubstr("vesk://docs/d05b.md: A document chunk exceeds the embedding model context."));
    std::filesystem::remove(log);
}

// One way for a slice to fail. The message is the text expected at the end of both the log line
// and the warning event; the name only labels the trace.
struct SliceFailure {
    const char* name;
    std::string message;
    // Installs the failure for the slice whose first input names d32.
    std::function<void(FakeSearchModels&)> install;
};

// Recognises the slice by its first input. Slices hold 32 inputs in path order, so the second one
// starts at d32. The list must not be empty, since front() is called on it.
bool secondSlice(const std::vector<std::string>& texts) { return texts.front().rfind("title: d32 ", 0) == 0; }

// Gives the same vectors as the fake's own answer. An installed embedAnswer replaces that answer
// completely, so each hook has to produce the good vectors itself before spoiling some.
std::vector<std::vector<float>> bagsOf(const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> vectors;
    for (const std::string& text : texts) vectors.push_back(FakeSearchModels::bagOfWords(text));
    return vectors;
}

const std::vector<SliceFailure> kSliceFailures = {
    {"TokenCountFails", "The tokenizer returned an invalid response.",
     [](FakeSearchModels& models) {
         models.beforeCount = [](const std::string& text) {
             // Matches only the composed input with its title. Chunking counts the bare body,
             // "body of document d40", so it passes and the failure strikes during embedding. One
             // failed count loses the whole slice, unlike a count that is merely over the limit.
             // The hook may run on a helper thread, and the outcome must be the same there.
             if (text.rfind("title: d40 ", 0) == 0) {
                 throw AppException(AppError::Code::OPERATION_FAILED, "The tokenizer returned an invalid response.",
                                    "Run `vesk system pull`, then retry.");
             }
         };
     }},
    {"EmbeddingRequestFails", "Could not call the managed llama runtime.",
     [](FakeSearchModels& models) {
         models.embedAnswer = [](const std::vector<std::string>& texts) {
             if (secondSlice(texts)) {
                 throw AppException(AppError::Code::OPERATION_FAILED, "Could not call the managed llama runtime.",
                                    "Run `vesk system pull`, then retry.");
             }
             return bagsOf(texts);
         };
     }},
    {"ShortAnswer", "The managed embedding runtime returned an incomplete batch.",
     [](FakeSearchModels& models) {
         models.embedAnswer = [](const std::vector<std::string>& texts) {
             auto vectors = bagsOf(texts);
             // 31 vectors for 32 inputs. No input of the slice may be stored, since a short answer
             // does not tell which one is missing.
             if (secondSlice(texts)) vectors.pop_back();
             return vectors;
         };
     }},
    {"NotANumber", "The managed embedding runtime returned an invalid vector.",
     [](FakeSearchModels& models) {
         models.embedAnswer = [](const std::vector<std::string>& texts) {
             auto vectors = bagsOf(texts);
             // A single bad component in the vector of d37, the sixth input, is enough to reject
             // all 32.
             if (secondSlice(texts)) vectors[5][7] = std::numeric_limits<float>::quiet_NaN();
             return vectors;
         };
     }},
    {"WrongDimensions", "The managed embedding runtime returned an invalid vector.",
     [](FakeSearchModels& models) {
         models.embedAnswer = [](const std::vector<std::string>& texts) {
             auto vectors = bagsOf(texts);
             // The last vector, that of d63, gets 767 values where 768 are expected. Being the
             // last, it shows that the check reaches the end of the slice and that nothing is
             // stored before it is done.
             if (secondSlice(texts)) vectors[31].pop_back();
             return vectors;
         };
     }},
};

TEST_P(EmbeddingGenerationTest, AFailedSliceIsSkippedAndTheOthersStored) {
    for (const SliceFailure& failure : kSliceFailures) {
        SCOPED_TRACE(failure.name);
        // Each failure needs its own index and model client. In a shared index the 38 documents
        // stored by the first case would be done already, and the slices of the next case would
        // fall elsewhere.
        FakeSemanticIndex freshIndex;
        FakeSearchModels freshModels;
        failure.install(freshModels);
        for (int i = 0; i < 70; ++i) {
            const std::string name = "d" + twoDigits(i);
            freshIndex.addDocument("docs", name + ".md", name, "body of document " + name);
        }
        std::vector<ProgressEvent> seen;
        std::int64_t reads = 0;
        // This clock moves 1,000,000 ns per read, which gives the "1ms" in the report.
        const EmbeddingGeneration phase(
            &store, &freshIndex, &freshModels, [&] { return reads++ * 1'000'000LL; }, std::get<0>(GetParam()), std::get<1>(GetParam()));
        const std::filesystem::path log =
            std::filesystem::temp_directory_path() / ("vesk-embed-log-" + std::to_string(::getpid()) + ".log");
        infra::Logging::configure(log);
        const OperationReport report = phase.generate("/cfg/main.yml", "/state/main.sqlite", {}, token,
                                                      [&](const ProgressEvent& event) { seen.push_back(event); });
        infra::Logging::close();
        // The log line puts the paths in brackets, while the warning event checked further down
        // lists them without. Only the start and the end of the long line are matched here.
        EXPECT_THAT(testing::readFile(log), HasSubstr("Embedding batch failed for [vesk://docs/d32.md, vesk://docs/d33.md, "));
        EXPECT_THAT(testing::readFile(log), HasSubstr("vesk://docs/d63.md]: " + failure.message));
        std::filesystem::remove(log);

        // 70 less the failed 32 leaves 38: the slice before the failure and the 6 chunks after it.
        EXPECT_EQ(report.message(), "Embedded 38 chunks from 38 documents; skipped 32 failed chunks in 1ms.");
        EXPECT_EQ(freshIndex.embeddings.size(), 38u);
        // Ids start at 1, so the document at position 32 has id 33; the second part of the key is
        // the chunk index.
        EXPECT_FALSE(freshIndex.embeddings.contains({33, 0}));  // d32.md has id 33
        std::vector<std::string> paths;
        for (int i = 32; i < 64; ++i) paths.push_back("vesk://docs/d" + twoDigits(i) + ".md");
        const std::string expected =
            "Warning: Embedding batch failed for " + fmt::format("{}", fmt::join(paths, ", ")) + ": " + failure.message;
        std::vector<std::string> warningLines;
        std::vector<std::int64_t> done;
        for (const ProgressEvent& event : seen) {
            if (event.message.rfind("Warning: ", 0) == 0) warningLines.push_back(event.message);
            if (event.completed && event.message == "Embedding ready documents") done.push_back(*event.completed);
        }
        EXPECT_THAT(warningLines, ElementsAre(expected));
        // The failed slice still moves progress from 32 to 64, so the bar reaches the total even
        // when chunks were skipped.
        EXPECT_THAT(done, ElementsAre(32, 64, 70));
    }
}

// Only an AppException from the model side may cost just a slice. Other exception types leave
// generate unchanged, and so does an AppException thrown by the index while writing. Slices stored
// earlier stay stored in both cases.
TEST_P(EmbeddingGenerationTest, FailuresOutsideAnAppErrorOrInTheStoreEndThePhase) {
    addDocuments(70);
    models.embedAnswer = [](const std::vector<std::string>& texts) {
        if (secondSlice(texts)) throw std::runtime_error("broken invariant");
        return bagsOf(texts);
    };
    EXPECT_THROW(run(), std::runtime_error);
    // The first slice was written before the second one failed, so each slice is stored on its own
    // and not at the end of the phase.
    EXPECT_EQ(index.embeddings.size(), 32u);

    // A store failure is not a model failure: it is never skipped.
    models.embedAnswer = nullptr;
    index.beforeWriteEmbeddings = [](const std::vector<EmbeddingWrite>&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not write embeddings and vectors.",
                           "Run `vesk system embed`.");
    };
    try {
        run();
        FAIL() << "no failure";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().message, "Could not write embeddings and vectors.");
    }
    // The second run starts with the 38 documents still missing, and its first write fails, so the
    // number stays at 32.
    EXPECT_EQ(index.embeddings.size(), 32u);
}

TEST_P(EmbeddingGenerationTest, AChunkingFailureEndsThePhaseAfterTheContentsBeforeIt) {
    // Contents are planned in content-hash order.
    std::vector<std::string> bodies = {"first body", "second body", "third body", "fourth body", "fifth body"};
    // Sorting the same way as the phase plans makes bodies[2] the third content handled, whatever
    // the hash values are.
    std::sort(bodies.begin(), bodies.end(), [](const std::string& a, const std::string& b) {
        return support::Hashing::sha256HexUtf8(a) < support::Hashing::sha256HexUtf8(b);
    });
    for (std::size_t i = 0; i < bodies.size(); ++i) index.addDocument("docs", bodies[i] + ".md", "", bodies[i]);
    const std::string failing = bodies[2];
    models.beforeCount = [&failing](const std::string& text) {
        // The whole body is compared, which works because chunking counts a content that fits the
        // budget as it stands, without title or labels.
        if (text == failing) {
            throw AppException(AppError::Code::OPERATION_FAILED, "tokenizer down",
                               "Run `vesk system pull`, then retry.");
        }
    };
    try {
        run();
        FAIL() << "no failure";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().message, "tokenizer down");
    }
    // Only the two contents before the failure are stored. The fourth and fifth must not appear,
    // even if helper threads had already counted them.
    EXPECT_EQ(index.chunksByContent.size(), 2u);
    EXPECT_TRUE(index.chunksByContent.contains(support::Hashing::sha256HexUtf8(bodies[0])));
    EXPECT_TRUE(index.chunksByContent.contains(support::Hashing::sha256HexUtf8(bodies[1])));
    ASSERT_EQ(events.size(), 3u);
    // Progress stops at 2 of 5, after events for 0, 1 and 2. The failing content is not reported
    // as completed.
    EXPECT_EQ(events.back(), ProgressEvent("Chunking documents", 2, 5, WorkUnit::FILES));
    EXPECT_TRUE(models.batches().empty());
}

// A model must give vectors of 768 values and leave room for text after a reserve of 128 tokens. A
// limit of 128 leaves 0 and is refused; 129 leaves 1 and is accepted.
TEST_P(EmbeddingGenerationTest, AModelThatDoesNotFitTheIndexIsRefusedBeforeAnyChange) {
    struct Case {
        std::int32_t dimensions;
        std::int32_t maxInputTokens;
        bool accepted;
    };
    for (const Case c :
         {Case{768, 128, false}, Case{512, 2048, false}, Case{1024, 2048, false}, Case{768, 129, true}}) {
        SCOPED_TRACE(std::to_string(c.dimensions) + "/" + std::to_string(c.maxInputTokens));
        index.calls.clear();
        models.metadata = {"model-recipe", "tokenizer-recipe", c.dimensions, c.maxInputTokens};
        if (c.accepted) {
            EXPECT_NO_THROW(run());
            continue;
        }
        try {
            run();
            // FAIL returns from the test and does not throw, so the handler below cannot swallow
            // it.
            FAIL() << "accepted";
        } catch (const AppException& failure) {
            EXPECT_EQ(failure.error().code, AppError::Code::OPERATION_FAILED);
            EXPECT_EQ(failure.error().message, "The managed embedding model is incompatible with this Vesk index.");
            EXPECT_EQ(failure.error().remediation, "Run `vesk sync`, then retry.");
        }
        // The index has been opened but not reset, so a refused model leaves the existing chunks
        // and embeddings in place.
        EXPECT_THAT(index.calls, ElementsAre("openExistingForWrite"));
    }
}

TEST_P(EmbeddingGenerationTest, ProjectSelection) {
    index.addDocument("docs", "a.md", "A", "alpha text");
    index.addDocument("notes", "b.md", "B", "beta text");

    // A name given twice selects its project once; otherwise the document in notes would be
    // counted or sent twice.
    EXPECT_EQ(run({"notes", "notes"}).message(), "Embedded 1 chunks from 1 documents in 1.3s.");
    ASSERT_EQ(models.batches().size(), 1u);
    EXPECT_THAT(models.batches()[0], ElementsAre("title: B | text: beta text"));

    index.calls.clear();
    try {
        run({"missing"});
        FAIL() << "no failure";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().code, AppError::Code::NOT_FOUND);
        EXPECT_EQ(failure.error().message, "Project not found: missing");
    }
    // Names are checked against the configuration before the index is opened, so a mistyped name
    // touches nothing.
    EXPECT_TRUE(index.calls.empty());

    // An empty request means every configured project.
    EXPECT_EQ(run().message(), "Embedded 1 chunks from 1 documents in 1.3s.");
    EXPECT_EQ(index.embeddings.size(), 2u);
}

// The index holds a document, but its project is not configured. No project must mean no work, and
// not a selection without a filter: nothing is even tokenized. The clock stands still, hence
// "0ms".
TEST_P(EmbeddingGenerationTest, WithoutConfiguredProjectsThereIsNoWork) {
    const testing::MemoryConfigStore empty(domain::VeskConfig::empty());
    index.addDocument("docs", "a.md", "A", "alpha text");
    const EmbeddingGeneration phase(
        &empty, &index, &models, [] { return 0; }, std::get<0>(GetParam()), std::get<1>(GetParam()));
    const OperationReport report =
        phase.generate("/cfg/main.yml", "/state/main.sqlite", {}, token, [](const ProgressEvent&) {});
    EXPECT_EQ(report.message(), "All ready documents already have embeddings in 0ms.");
    EXPECT_TRUE(models.counted().empty());
}

// Pages of 1 and 5 items put page ends inside slices and between the chunks of one content.
INSTANTIATE_TEST_SUITE_P(CountingThreadsAndPages, EmbeddingGenerationTest,
                         ::testing::Combine(::testing::Values(0u, 1u, 4u),
                                            ::testing::Values(EmbeddingGeneration::kDefaultWorkPageSize, 5u, 1u)));

// The id must be repeatable for equal metadata, or every run would look like a change of recipe.
// Each variant differs from the base in one field, so a field left out of the id fails on its own
// line.
TEST(EmbeddingGenerationRecipeTest, EveryInputOfTheSemanticRecipeChangesIt) {
    const SearchModels::EmbeddingMetadata base{"model-a", "tokenizer-a", 768, 2048};
    const std::string id = EmbeddingGeneration::semanticRecipeId(base);
    EXPECT_EQ(id, EmbeddingGeneration::semanticRecipeId(base));
    for (const SearchModels::EmbeddingMetadata& other :
         {SearchModels::EmbeddingMetadata{"model-b", "tokenizer-a", 768, 2048},
          SearchModels::EmbeddingMetadata{"model-a", "tokenizer-b", 768, 2048},
          SearchModels::EmbeddingMetadata{"model-a", "tokenizer-a", 1024, 2048},
          SearchModels::EmbeddingMetadata{"model-a", "tokenizer-a", 768, 4096}}) {
        EXPECT_NE(EmbeddingGeneration::semanticRecipeId(other), id) << other.toString();
    }
}

// The constructor refuses a null collaborator at once, and the exception text is exactly the name
// of the missing one. For the index that name is "workspaceIndex". Each case leaves out one
// pointer, so the reported name cannot depend on the order of the checks.
TEST(EmbeddingGenerationRecipeTest, MissingCollaboratorsAreNamed) {
    FakeSemanticIndex index;
    FakeSearchModels models;
    const testing::MemoryConfigStore store(domain::VeskConfig::empty());
    struct Case {
        const ConfigStore* store;
        SemanticIndex* index;
        SearchModels* models;
        const char* name;
    };
    for (const Case& c :
         {Case{nullptr, &index, &models, "configStore"}, Case{&store, nullptr, &models, "workspaceIndex"},
          Case{&store, &index, nullptr, "searchModels"}}) {
        try {
            EmbeddingGeneration(c.store, c.index, c.models);
            FAIL() << c.name;
        } catch (const support::MissingValue& failure) {
            EXPECT_STREQ(failure.what(), c.name);
        }
    }
}

}  // namespace
}  // namespace vesk::app
