/*
 * Kills a vesk run at a chosen point of its error output and compares the index it leaves with an
 * expected one. DelayedKill hooks into the run through RunOptions: the start callback arms a
 * waiting thread, the error output triggers it, and SIGKILL follows after a delay unless the
 * object is destroyed first. snapshotIndex then reads the database into ordered text rows, and
 * differences turns two snapshots into a readable report. The printed seed lets a run with random
 * choices be repeated.
 */
#include "e2e/crash_support.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_vec_extension.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/host_platform.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;

// The variable is read as a decimal number, and text that does not start with one gives 0. The
// seed is printed in both cases, so the output of a failed run holds what is needed to replay it.
std::uint32_t crashSeed() {
    const char* fixed = std::getenv("VESK_CRASH_SEED");
    const std::uint32_t seed =
        fixed != nullptr ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::cout << "crash test seed: " << seed << " (set VESK_CRASH_SEED to replay)\n";
    return seed;
}

// The text depends only on the arguments and the state of the generator, which moves on with each
// word. The order of calls therefore matters when a seed is replayed.
std::string generatedNote(std::mt19937& random, const std::string& heading, int words) {
    static const std::vector<std::string> vocabulary = {
        "heron", "otter", "reed",  "minnow", "badger", "lantern", "river", "stone", "moss",
        "kestrel", "café", "naïve", "東京",   "fjord",  "ember",   "quill", "tide",  "willow"};
    // Both bounds are inclusive, hence the minus one: 18 words give indexes 0 to 17.
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    std::string text = "# " + heading + "\n\n";
    // Breaks the line after every twelfth word, first at w = 11 and then at w = 23.
    for (int w = 0; w < words; ++w) text += vocabulary[pick(random)] + (w % 12 == 11 ? "\n" : " ");
    return text;
}

// Cancels a kill that is still pending. The flag is set under the mutex so that the waiter cannot
// miss it between testing its condition and going to sleep. The join comes before the close
// because the waiter may still signal through the descriptor.
DelayedKill::~DelayedKill() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (waiter_.joinable()) waiter_.join();
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Replaces both callbacks of the given options and keeps the rest. The callbacks hold `this`, so
// the object must stay in place until the run has ended.
RunOptions DelayedKill::options(RunOptions options) {
    options.started = [this](int pid) { arm(pid); };
    options.errorOutput = [this](std::string_view piece) { watch(piece); };
    return options;
}

void DelayedKill::arm(int pid) {
    // The run is not reaped before runVesk returns, so the id still names it here.
    descriptor_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // With no descriptor no waiter starts, and the run goes on to its own end.
    if (descriptor_ < 0) return;
    waiter_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return triggered_ || ended_; });
        // wait_for returns the value of its condition, so false means that the whole delay passed
        // without the destructor setting ended_. Only then is the signal sent.
        if (!changed_.wait_for(lock, delay_, [this] { return ended_; })) {
            ::syscall(SYS_pidfd_send_signal, descriptor_, SIGKILL, nullptr, 0);
        }
    });
}

// Output comes in arbitrary pieces, so the text is gathered and searched as a whole; a trigger
// split between two pieces is still found. The count starts anew on each call, and the kill is
// released once it reaches occurrence_.
void DelayedKill::watch(std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (triggered_) return;
    seen_.append(piece);
    int found = 0;
    for (std::size_t at = seen_.find(trigger_); at != std::string::npos; at = seen_.find(trigger_, at + 1)) ++found;
    if (found < occurrence_) return;
    triggered_ = true;
    changed_.notify_all();
}

namespace {

// Each row of `query` as one line of its columns, in the query's order.
std::vector<std::string> rows(sqlite3* handle, const char* query) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    // A failure becomes a row of its own, so it shows up in the comparison or the integrity text
    // like other content.
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) != SQLITE_OK) {
        out.push_back(std::string("error: ") + sqlite3_errmsg(handle));
        return out;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string line;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            if (column > 0) line += '\x1f';
            // The type is tested before the text is asked for, since that would treat the bytes as
            // a string. The hash keeps a long vector to one short, printable column.
            if (sqlite3_column_type(statement, column) == SQLITE_BLOB) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
                line += "sha256:" + support::Hashing::sha256Hex(std::string_view(
                                        bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
                continue;
            }
            const unsigned char* text = sqlite3_column_text(statement, column);
            line += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
        }
        out.push_back(std::move(line));
    }
    // A query that fails halfway keeps the rows read so far and ends with the error.
    if (rc != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

std::string shortened(const std::string& line) {
    std::string text = line;
    for (char& c : text) {
        if (c == '\x1f') c = '|';
        if (c == '\n') c = ' ';
    }
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

// Takes copies because it sorts them. Lists that differ only in order still produce the line with
// the counts, but no missing or extra rows.
void compare(const char* table, std::vector<std::string> expected, std::vector<std::string> actual,
             std::string& report) {
    if (expected == actual) return;
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    report += std::string(table) + ": " + std::to_string(expected.size()) + " expected rows, " +
              std::to_string(actual.size()) + " found\n";
    int shown = 0;
    std::size_t e = 0;
    std::size_t a = 0;
    // Walks both sorted lists like a merge: expected a, b, d against actual a, c, d skips a,
    // reports b as missing and c as extra, then skips d. At most four rows are shown; the counts
    // above give the full extent.
    while ((e < expected.size() || a < actual.size()) && shown < 4) {
        if (a == actual.size() || (e < expected.size() && expected[e] < actual[a])) {
            report += "  missing: " + shortened(expected[e++]) + "\n";
            ++shown;
        } else if (e == expected.size() || actual[a] < expected[e]) {
            report += "  extra:   " + shortened(actual[a++]) + "\n";
            ++shown;
        } else {
            ++e;
            ++a;
        }
    }
}

}  // namespace

// Returns "ok" when SQLite finds no damage, otherwise its findings or the error. Opening without
// the create flag makes a missing file an error instead of a new empty database, and write access
// lets SQLite recover from a journal left by a killed process.
std::string integrityOf(const fs::path& database) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. A handle from a
        // failed open still has to be closed.
        std::string failure = std::string("cannot open: ") + sqlite3_errmsg(handle);
        sqlite3_close(handle);
        return failure;
    }
    sqlite3_busy_timeout(handle, 10000);
    const std::string result = joined(rows(handle, "PRAGMA integrity_check"));
    sqlite3_close(handle);
    return result;
}

// A database that fails the check returns at once with only its integrity text, and the row lists
// stay empty.
IndexSnapshot snapshotIndex(const fs::path& database, const fs::path& scratch) {
    IndexSnapshot result;
    result.integrity = integrityOf(database);
    if (result.integrity != "ok") return result;
    try {
        infra::SqliteConnection connection = infra::SqliteConnection::open(database);
        sqlite3* handle = connection.handle();
        sqlite3_busy_timeout(handle, 10000);
        // Must come before the queries on `vectors`, which need the loaded extension.
        infra::SqliteVecExtension(scratch, support::HostPlatform::current().platformId()).load(connection);

        // The full-text index checked against the rows it holds.
        const std::vector<std::string> fullTextCheck =
            rows(handle, "INSERT INTO fts_index(fts_index, rank) VALUES ('integrity-check', 0)");
        // The check is an INSERT and returns no rows when it passes, so any line here is an error.
        if (!fullTextCheck.empty()) result.integrity = "full-text index: " + joined(fullTextCheck);

        result.documents = rows(handle,
                                "SELECT project_name, path, source_hash, content_hash, title, source_mtime_ns, "
                                "source_size_bytes, file_type, extraction_status FROM documents "
                                "ORDER BY project_name, path");
        result.contents = rows(handle, "SELECT content_hash, body FROM contents ORDER BY content_hash");
        result.fullText = rows(handle,
                               "SELECT d.project_name, d.path, f.title, f.body FROM fts_index f "
                               "LEFT JOIN documents d ON d.id = f.rowid ORDER BY d.project_name, d.path, f.title");
        result.chunks = rows(handle,
                             "SELECT content_hash, chunk_index, char_start_offset, char_end_offset, token_count, body "
                             "FROM chunks ORDER BY content_hash, chunk_index");
        // Row ids serve for the joins but are not selected, so indexes filled in a different order
        // can still compare equal. The left joins keep an embedding whose document or vector is
        // gone, with `<null>` in those columns.
        result.embeddings = rows(handle,
                                 "SELECT d.project_name, d.path, e.content_hash, e.chunk_index, e.input_token_count, "
                                 "v.project_name, v.embedding FROM embeddings e "
                                 "LEFT JOIN documents d ON d.id = e.document_id "
                                 "LEFT JOIN vectors v ON v.rowid = e.id "
                                 "ORDER BY d.project_name, d.path, e.chunk_index");
        // Vectors that no embedding refers to; the query above starts from embeddings and cannot
        // show them.
        result.strayVectors = rows(handle,
                                   "SELECT v.project_name, v.embedding FROM vectors v "
                                   "WHERE v.rowid NOT IN (SELECT id FROM embeddings) ORDER BY 1, 2");
        result.meta = rows(handle, "SELECT key, value FROM vesk_meta ORDER BY key");
    } catch (const std::exception& failure) {
        result.integrity = std::string("cannot read the index: ") + failure.what();
    }
    return result;
}

// An empty report means that the snapshots are equal.
std::string differences(const IndexSnapshot& expected, const IndexSnapshot& actual) {
    std::string report;
    if (expected.integrity != actual.integrity) report += "integrity: " + actual.integrity + "\n";
    compare("documents", expected.documents, actual.documents, report);
    compare("contents", expected.contents, actual.contents, report);
    compare("fts_index", expected.fullText, actual.fullText, report);
    compare("chunks", expected.chunks, actual.chunks, report);
    compare("embeddings and vectors", expected.embeddings, actual.embeddings, report);
    compare("vectors without an embedding", expected.strayVectors, actual.strayVectors, report);
    compare("vesk_meta", expected.meta, actual.meta, report);
    return report;
}

}  // namespace vesk::e2e
