// Index store throughput against a bare FTS5 table: applies a generated scan of
// text documents through the workspace index and runs lexical queries through
// its read side, then does the same work on a plain FTS5 table in the same run.
// Prints documents per second, query latency percentiles and the ratios, and
// the time of the lexical check a scan makes when no full-text row is missing.
// Usage: vesk_index_store_bench [documents=10000] [queries=500]. The index
// store validates and projects on worker threads beside its writer thread.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_index_queries.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/host_platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::app::WorkspaceIndex;
using vesk::infra::SqliteConnection;

// Only the bare FTS5 run uses this: it commits after this many documents, so 10,000 documents take
// 100 transactions.
constexpr int kBatch = 100;
constexpr int kResultLimit = 20;
constexpr int kWordsPerDocument = 400;  // the median

class BenchToken : public vesk::app::WriteLock::Token {
public:
    void close() override {}
};

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        // The overload that takes an error code does not report failures by throwing. An exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Document {
    std::string path;
    std::string title;
    std::string body;
};

// Pronounceable words with Zipf frequencies over a natural-sized vocabulary
// (200,000 distinct words): a few terms are in nearly every document and
// most are rare, so the full-text index has real posting-list and segment
// sizes.
class Corpus {
public:
    static constexpr std::size_t kVocabulary = 200000;

    // One generator feeds the vocabulary, the documents and the queries in turn, so a seed repeats
    // a corpus only if the calls come in the same order.
    explicit Corpus(std::uint64_t seed) : random_(seed) {
        const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vi", "del", "nu", "pra",
                                   "ex", "qui", "mon", "ta", "gre", "bul", "fi", "zan", "or", "wel"};
        std::uniform_int_distribution<int> syllable(0, 19);
        std::uniform_int_distribution<int> length(1, 5);
        std::unordered_set<std::string> seen;
        // Duplicates are dropped and drawn again until the count is reached. One to five of 20
        // syllables give about 3.4 million combinations, well above the 200,000 needed, so the
        // loop can finish.
        while (vocabulary_.size() < kVocabulary) {
            std::string word;
            for (int n = length(random_); n > 0; --n) word += syllables[syllable(random_)];
            if (seen.insert(word).second) vocabulary_.push_back(word);
        }
        // Shorter words take the frequent ranks, as in real text.
        std::stable_sort(vocabulary_.begin(), vocabulary_.end(),
                         [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        // Entry i holds the summed weights of ranks 1 to i + 1, matching vocabulary_[i]. The first
        // entries are 1.0 and about 1.476, since rank 2 weighs 1 / 2^1.07. The sums only grow,
        // which the binary search in word() depends on.
        double total = 0;
        for (std::size_t rank = 1; rank <= vocabulary_.size(); ++rank) {
            total += 1.0 / std::pow(static_cast<double>(rank), 1.07);
            cumulative_.push_back(total);
        }
    }

    // Draws a word by its weight: a uniform point on the summed weights falls into the slice of
    // one rank. A point of 1.2 lies past 1.0 and below 1.476, so it picks index 1. The reference
    // stays valid because the vocabulary does not change after construction.
    const std::string& word() {
        const double u = std::uniform_real_distribution<double>(0.0, cumulative_.back())(random_);
        const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
        // Rounding may put the point on the total itself, where the search returns the end; the
        // minimum then picks the last word.
        return vocabulary_[std::min(static_cast<std::size_t>(at), vocabulary_.size() - 1)];
    }

    // The number alone decides the path, so paths are distinct: 123 becomes folder23/note123.md.
    // The title word, the length and the body come from the shared generator and depend on what
    // was drawn before.
    Document document(int n) {
        Document document;
        document.path = "folder" + std::to_string(n % 50) + "/note" + std::to_string(n) + ".md";
        document.title = "Note " + std::to_string(n) + " " + word();
        // Log-normal lengths around the median, as note sizes are.
        const double words = std::lognormal_distribution<double>(std::log(kWordsPerDocument), 0.8)(random_);
        // About two thirds of the lengths fall between 180 and 890 words. The clamp cuts the long
        // tail, so that no single document dominates the ingest time, and keeps at least 8 words.
        const int count = std::clamp(static_cast<int>(words), 8, 20000);
        for (int i = 0; i < count; ++i) {
            document.body += word();
            document.body += (i % 12 == 11) ? ".\n" : " ";
        }
        return document;
    }

    // Cycles through four shapes, so a run of queries mixes them evenly: one word, two words, a
    // quoted phrase, and a word cut to four characters followed by a second word with a minus
    // sign. Words shorter than four characters stay whole.
    std::string query(int n) {
        switch (n % 4) {
            case 0: return word();
            case 1: return word() + " " + word();
            case 2: return "\"" + word() + " " + word() + "\"";
            default: return word().substr(0, 4) + " -" + word();
        }
    }

private:
    std::mt19937_64 random_;
    std::vector<std::string> vocabulary_;
    std::vector<double> cumulative_;
};

struct Latencies {
    std::vector<double> micros;

    // Sorts the samples in place, so the order of the queries is lost after the first call. At
    // least one sample is needed, because size() - 1 would wrap around on an empty list; main
    // guarantees it by running at least one query.
    double percentile(double p) {
        std::sort(micros.begin(), micros.end());
        // Adding 0.5 rounds to the nearest index: with 500 samples, p = 0.99 gives 494.01 and
        // picks index 494.
        auto index = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1) + 0.5);
        return micros[index];
    }
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Taking the callable as a template parameter keeps the indirection of std::function out of the
// measured time.
template <class Work>
double timeMicros(Work&& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Results {
    double ingestPerSecond = 0;
    Latencies latencies;
    std::size_t hits = 0;
};

Results runIndexStore(const std::filesystem::path& dir, const std::vector<Document>& documents,
                      const std::vector<std::string>& queries) {
    vesk::infra::SqliteWorkspaceIndex index(dir / "data", vesk::support::HostPlatform::current().platformId());
    BenchToken token;
    const std::filesystem::path dbFile = dir / "index.sqlite";
    index.openOrRebuildForScan(dbFile, token);
    // Kept in a variable because the same id is passed again after the queries, which is what
    // makes that second call a mere check.
    const std::string lexicalRecipe = vesk::domain::RecipeId::of(
        {"lexical.projection", "v1", "normalization=NFKC", "case=lower-root",
         "identifiers=case-and-letter-digit-boundaries", "cjk=unigram-bigram-trigram", "fts=porter-unicode61"});
    index.rebuildLexicalIndexForRecipe(lexicalRecipe);

    // All writes, with their hashes and body copies, are prepared before the clock starts, so the
    // ingest rate covers applyScan alone.
    std::vector<WorkspaceIndex::DocumentWrite> writes;
    writes.reserve(documents.size());
    for (const auto& document : documents) {
        WorkspaceIndex::DocumentWrite write;
        write.project = "bench";
        write.path = document.path;
        write.sourceHash = vesk::support::Hashing::sha256HexUtf8(document.body);
        write.contentHash = write.sourceHash;
        write.title = document.title;
        write.sizeBytes = static_cast<std::int64_t>(document.body.size());
        write.body = document.body;
        writes.push_back(std::move(write));
    }

    Results results;
    auto start = Clock::now();
    index.applyScan(writes, {}, 0, {});
    results.ingestPerSecond = static_cast<double>(documents.size()) / secondsSince(start);

    for (const auto& text : queries) {
        // Parsing stays outside the timed part here and in the bare run. lexicalSearch receives
        // the parsed query, so whatever it does with it counts towards its latency.
        const auto query = vesk::domain::LexicalQuery::parse(text);
        results.latencies.micros.push_back(timeMicros([&] {
            results.hits += index.lexicalSearch(dbFile, {"bench"}, query, kResultLimit).size();
        }));
    }

    start = Clock::now();
    index.rebuildLexicalIndexForRecipe(lexicalRecipe);
    std::printf("  lexical check with no row missing: %.1f ms\n", secondsSince(start) * 1000.0);

    start = Clock::now();
    // A different id stands for a changed recipe. This comes after the queries, so they run
    // against the index as the scan left it.
    index.rebuildLexicalIndexForRecipe(vesk::support::Hashing::sha256HexUtf8("another lexical recipe"));
    std::printf("  full-text rebuild for a new recipe: %.0f documents/s\n",
                static_cast<double>(documents.size()) / secondsSince(start));
    index.close();
    return results;
}

// The same documents and MATCH texts on a plain FTS5 table: raw text in, no
// content table, no projection, no schema check. `freshConnectionPerQuery`
// matches the index store's one verified connection per read.
Results runBareFts5(const std::filesystem::path& file, const std::vector<Document>& documents,
                    const std::vector<std::string>& queries, bool freshConnectionPerQuery) {
    Results results;
    {
        // The writing connection is confined to this block, so it is gone before the query
        // connections are opened.
        SqliteConnection db = SqliteConnection::open(file);
        // SQLite stores WAL mode in the database file, so the connections opened later for the
        // queries use it too.
        db.execute("PRAGMA journal_mode = WAL");
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body, tokenize = 'porter unicode61')");
        auto start = Clock::now();
        // The last batch may be shorter: 250 documents are written as 100, 100 and 50.
        for (std::size_t first = 0; first < documents.size(); first += kBatch) {
            db.execute("BEGIN IMMEDIATE");
            auto insert = db.prepare("INSERT INTO docs(title, body) VALUES (?, ?)");
            for (std::size_t i = first; i < std::min(documents.size(), first + kBatch); ++i) {
                // SQLite refuses new bindings on a statement that is still in the middle of a run,
                // so each pass starts with a reset. On the fresh statement it has no effect.
                insert.reset();
                // The path is indexed together with the title, so its words can match as well.
                insert.bind(1, documents[i].title + " " + documents[i].path).bind(2, documents[i].body).run();
            }
            db.execute("COMMIT");
        }
        results.ingestPerSecond = static_cast<double>(documents.size()) / secondsSince(start);
    }

    SqliteConnection shared = SqliteConnection::open(file);
    for (const auto& text : queries) {
        const std::string match =
            vesk::infra::SqliteIndexQueries::buildLexicalMatchExpression(vesk::domain::LexicalQuery::parse(text));
        results.latencies.micros.push_back(timeMicros([&] {
            // The connection is opened inside the timed lambda, so its cost is part of the
            // latency. It is declared before the statement, which is therefore destroyed first,
            // while its connection still exists.
            SqliteConnection fresh = freshConnectionPerQuery ? SqliteConnection::open(file) : SqliteConnection();
            SqliteConnection& db = freshConnectionPerQuery ? fresh : shared;
            // FTS5 gives better matches a lower bm25 value, so ascending order puts the best
            // first.
            auto rows = db.prepare(
                "SELECT rowid, title, body, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?");
            rows.bind(1, match).bind(2, kResultLimit);
            while (rows.step()) ++results.hits;
        }));
    }
    return results;
}

void printResults(const char* name, Results& results) {
    std::printf("%-34s %10.0f docs/s   query p50 %8.1f us  p90 %8.1f us  p99 %8.1f us  (%zu hits)\n", name,
                results.ingestPerSecond, results.latencies.percentile(0.50), results.latencies.percentile(0.90),
                results.latencies.percentile(0.99), results.hits);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number; the lower bound of 1 keeps the rates and
    // percentiles defined.
    const int documentCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    const int queryCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;

    Corpus corpus(20240611);
    std::vector<Document> documents;
    documents.reserve(static_cast<std::size_t>(documentCount));
    // Documents are generated before the queries from the same generator, so a different document
    // count also changes the queries.
    for (int n = 0; n < documentCount; ++n) documents.push_back(corpus.document(n));
    std::vector<std::string> queries;
    for (int n = 0; n < queryCount; ++n) queries.push_back(corpus.query(n));

    // Declared before the runs, so the directory outlives the databases created in it. Each run
    // gets its own database file.
    ScratchDir scratch;
    std::printf("%d generated documents (median %d words, Zipf vocabulary), %d full-text queries, limit %d\n", documentCount,
                kWordsPerDocument, queryCount, kResultLimit);
    Results store = runIndexStore(scratch.path(), documents, queries);
    Results bare = runBareFts5(scratch.path() / "bare.sqlite", documents, queries, false);
    Results bareFresh = runBareFts5(scratch.path() / "bare-fresh.sqlite", documents, queries, true);

    printResults("index store (WorkspaceIndex)", store);
    printResults("bare FTS5, one connection", bare);
    printResults("bare FTS5, connection per query", bareFresh);
    // The two ratios read in opposite directions. For ingest, 5,000 against 20,000 documents per
    // second prints 0.25x, and higher is better; for latency, 300 against 100 microseconds prints
    // 3.00x, and lower is better.
    std::printf("ratio index store / bare FTS5: ingest %.2fx the throughput, query p50 %.2fx the latency "
                "(%.2fx against a connection per query)\n",
                store.ingestPerSecond / bare.ingestPerSecond,
                store.latencies.percentile(0.50) / bare.latencies.percentile(0.50),
                store.latencies.percentile(0.50) / bareFresh.latencies.percentile(0.50));
    return 0;
}
