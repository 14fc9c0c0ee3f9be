// Tokens recorded ahead of a full-text write: FTS5 must build, byte for byte,
// the index it builds by tokenising itself, and must tokenise itself whenever
// a text, its purpose or the table's tokenizer is not the one recorded for.
// No two threads that record are lent the same tokenizer instance.
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "index_test_support.hpp"

namespace vesk::testing {
namespace {

using infra::FullTextTokenizer;
using infra::FullTextTokenReplay;
using infra::FullTextTokens;
using infra::SqliteConnection;

struct Row {
    std::string title;
    std::string body;
};

std::string longText() {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "Running runners ran " + std::to_string(i % 97) + (i % 7 ? " " : ".\n");
    return text;
}

const std::vector<Row>& sampleRows() {
    static const std::vector<Row> rows = {
        {"Quarterly report notes.md", "Quarterly REPORT on tax returns, filed; re-filed!"},
        {"Crème brûlée recipe", "Ça coûte 3,50 € — naïve café façade"},
        {"日本語 テキスト", "漢字とかな 混じり文 emoji 🙂 ok"},
        {"empty body", ""},
        {"blank body", "   \t\n  "},
        {"long", longText()},
    };
    return rows;
}

SqliteConnection tableOn(const std::string& tokenize, bool replaying) {
    SqliteConnection connection = SqliteConnection::open(":memory:");
    if (replaying) infra::installFullTextTokenReplay(connection);
    connection.execute("CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize = '" + tokenize + "')");
    return connection;
}

void insertRows(SqliteConnection& connection, const std::vector<Row>& rows) {
    connection.execute("BEGIN");
    auto insert = connection.prepare("INSERT INTO t(rowid, title, body) VALUES (?, ?, ?)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        insert.reset();
        insert.bind(1, static_cast<std::int64_t>(i + 1)).bind(2, rows[i].title).bind(3, rows[i].body).run();
    }
    connection.execute("COMMIT");
}

// Every stored byte of the full-text index: segments, structure, sizes.
std::vector<std::string> indexBytes(SqliteConnection& connection) {
    std::vector<std::string> rows;
    for (const char* sql : {"SELECT id, hex(block) FROM t_data ORDER BY id", "SELECT id, hex(sz) FROM t_docsize ORDER BY id"}) {
        auto query = connection.prepare(sql);
        while (query.step()) rows.push_back(std::to_string(query.columnInt64(0)) + ":" + query.columnText(1));
    }
    return rows;
}

// A text as an SQL string literal.
std::string quoted(const std::string& text) {
    std::string literal = "'";
    for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

std::vector<FullTextTokens> recorded(const std::vector<std::string>& texts) {
    FullTextTokenizer tokenizer;
    const FullTextTokenizer::Lease lease = tokenizer.lend();
    std::vector<FullTextTokens> tokens(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(lease.tokenize(texts[i], tokens[i])) << texts[i];
    return tokens;
}

TEST(FullTextTokens, ReplayedTokensBuildTheIndexTokenisingWouldHaveOrDeferToTokenising) {
    const std::vector<Row>& rows = sampleRows();
    std::vector<std::string> texts;
    for (const Row& row : rows) {
        texts.push_back(row.title);
        texts.push_back(row.body);
    }
    std::vector<Row> otherRows = rows;
    otherRows[1].body += " extra";
    std::vector<std::string> shuffled = texts;
    std::swap(shuffled[0], shuffled[2]);

    struct Case {
        const char* name;
        std::string tokenize;
        bool replaying;                   // the writing connection has the replaying tokenizer
        std::vector<std::string> expect;  // the texts tokens were recorded for, in order
        std::vector<Row> inserted;
        std::size_t replayed;
        bool withTokens = true;  // false: the entries name the texts but hold no tokens
    };
    const std::vector<Case> cases = {
        {"every text as recorded", "porter unicode61", true, texts, rows, texts.size()},
        // The second row's body differs: from there on, no text is the next one expected.
        {"a changed text and those after it", "porter unicode61", true, texts, otherRows, 3},
        {"texts recorded out of order", "porter unicode61", true, shuffled, rows, 1},
        {"a table with another tokenizer", "porter ascii", true, texts, rows, 0},
        {"a connection without the replaying tokenizer", "porter unicode61", false, texts, rows, 0},
        {"entries without tokens", "porter unicode61", true, texts, rows, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteConnection plain = tableOn(c.tokenize, false);
        insertRows(plain, c.inserted);

        const std::vector<FullTextTokens> tokens = recorded(c.expect);
        std::vector<FullTextTokenReplay::Entry> entries;
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            entries.push_back({c.expect[i], c.withTokens ? &tokens[i] : nullptr});
        }
        SqliteConnection writer = tableOn(c.tokenize, c.replaying);
        const std::size_t before = FullTextTokenReplay::replayedOnThisThread();
        {
            FullTextTokenReplay replay(entries);
            insertRows(writer, c.inserted);
            EXPECT_EQ(replay.replayed(), c.replayed);
        }
        EXPECT_EQ(FullTextTokenReplay::replayedOnThisThread() - before, c.replayed);
        EXPECT_EQ(indexBytes(writer), indexBytes(plain));
        writer.execute("INSERT INTO t(t) VALUES ('integrity-check')");
    }
}

// FTS5 tokenises a row's stored texts again to take them out of the index,
// as documents too: inside a replay, deletes and updates must leave the index
// an unreplayed run of the same statements leaves, whichever texts they meet.
TEST(FullTextTokens, DeletesAndUpdatesInsideAReplayBuildTheIndexTheSameStatementsBuildWithout) {
    const std::vector<Row>& rows = sampleRows();
    struct Case {
        const char* name;
        std::vector<std::string> statements;  // run inside the replay, after every sample row is in
        std::vector<std::string> expect;      // the texts tokens were recorded for, in order
        std::size_t replayed;
    };
    const std::vector<Case> cases = {
        // The delete meets the recorded texts first and takes their tokens: the same text's.
        {"a delete of the row whose texts are expected",
         {"DELETE FROM t WHERE rowid = 2"}, {rows[1].title, rows[1].body}, 2},
        {"a delete, then the same row inserted again",
         {"DELETE FROM t WHERE rowid = 2", "INSERT INTO t(rowid, title, body) SELECT 2, " + quoted(rows[1].title) +
                                               ", " + quoted(rows[1].body)},
         {rows[1].title, rows[1].body}, 2},
        {"a delete of another row, then the expected row inserted",
         {"DELETE FROM t WHERE rowid = 3", "INSERT INTO t(rowid, title, body) VALUES (7, 'new note', 'fresh words')"},
         {"new note", "fresh words"}, 2},
        // Out with the old title (the next expected) and body, in with the same title and a new body.
        {"an update of the body",
         {"UPDATE t SET body = 'a rewritten body' WHERE rowid = 1"}, {rows[0].title, "a rewritten body"}, 2},
        {"an update of both texts to the expected ones",
         {"UPDATE t SET title = 'renamed', body = 'rewritten' WHERE rowid = 6"}, {"renamed", "rewritten"}, 2},
        {"an update of the long row, then its delete",
         {"UPDATE t SET title = 'shorter' WHERE rowid = 6", "DELETE FROM t WHERE rowid = 6"},
         {rows[5].title, rows[5].body, "shorter", rows[5].body}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteConnection plain = tableOn("porter unicode61", false);
        insertRows(plain, rows);
        plain.execute("BEGIN");
        for (const std::string& statement : c.statements) plain.execute(statement);
        plain.execute("COMMIT");

        const std::vector<FullTextTokens> tokens = recorded(c.expect);
        std::vector<FullTextTokenReplay::Entry> entries;
        for (std::size_t i = 0; i < c.expect.size(); ++i) entries.push_back({c.expect[i], &tokens[i]});
        SqliteConnection writer = tableOn("porter unicode61", true);
        insertRows(writer, rows);
        {
            FullTextTokenReplay replay(entries);
            writer.execute("BEGIN");
            for (const std::string& statement : c.statements) writer.execute(statement);
            writer.execute("COMMIT");
            EXPECT_EQ(replay.replayed(), c.replayed);
        }
        EXPECT_EQ(indexBytes(writer), indexBytes(plain));
        writer.execute("INSERT INTO t(t) VALUES ('integrity-check')");
    }
}

TEST(FullTextTokens, AQueryIsTokenisedAsUsualEvenWhenItsTextIsTheNextExpected) {
    std::vector<Row> rows = sampleRows();
    rows.erase(rows.begin());  // the only row with "report"
    SqliteConnection writer = tableOn("porter unicode61", true);
    insertRows(writer, rows);

    // Tokens claimed for "report" that would match the long row.
    const std::vector<FullTextTokens> tokens = recorded({"running"});
    const std::vector<FullTextTokenReplay::Entry> entries = {{"report", &tokens[0]}};
    FullTextTokenReplay replay(entries);
    EXPECT_EQ(queryInt(writer, "SELECT COUNT(*) FROM t WHERE t MATCH 'report'"), 0);
    EXPECT_EQ(queryInt(writer, "SELECT COUNT(*) FROM t WHERE t MATCH 'running'"), 1);
    EXPECT_EQ(replay.replayed(), 0u);
}

// SQLite promises no thread-safety for one tokenizer instance: leases held at
// once have instances of their own, and those given back are lent again.
TEST(FullTextTokens, LeasesHeldAtOnceHaveInstancesOfTheirOwnThatAreLentAgainWhenGivenBack) {
    FullTextTokenizer tokenizer;
    {
        const FullTextTokenizer::Lease first = tokenizer.lend();
        const FullTextTokenizer::Lease second = tokenizer.lend();
        const FullTextTokenizer::Lease third = tokenizer.lend();
        EXPECT_EQ(tokenizer.instanceCount(), 3u);
    }
    {
        const FullTextTokenizer::Lease again = tokenizer.lend();
        const FullTextTokenizer::Lease another = tokenizer.lend();
        EXPECT_EQ(tokenizer.instanceCount(), 3u);
    }

    // Threads tokenising at once record what FTS5 itself would have tokenised.
    std::vector<std::string> texts;
    for (const Row& row : sampleRows()) texts.push_back(row.body);
    std::vector<std::vector<FullTextTokens>> together(4, std::vector<FullTextTokens>(texts.size()));
    {
        std::vector<std::jthread> threads;
        for (auto& tokens : together) {
            threads.emplace_back([&] {
                const FullTextTokenizer::Lease lease = tokenizer.lend();
                for (int round = 0; round < 20; ++round) {
                    for (std::size_t i = 0; i < texts.size(); ++i) lease.tokenize(texts[i], tokens[i]);
                }
            });
        }
    }
    // Compared through the index FTS5 builds from them, as tokens hold no other view.
    for (const auto& tokens : together) {
        std::vector<FullTextTokenReplay::Entry> entries;
        std::vector<Row> rows;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            entries.push_back({"t", nullptr});
            entries.push_back({texts[i], &tokens[i]});
            rows.push_back({"t", texts[i]});
        }
        SqliteConnection plain = tableOn("porter unicode61", false);
        insertRows(plain, rows);
        SqliteConnection writer = tableOn("porter unicode61", true);
        FullTextTokenReplay replay(entries);
        insertRows(writer, rows);
        EXPECT_EQ(replay.replayed(), texts.size());
        EXPECT_EQ(indexBytes(writer), indexBytes(plain));
    }
}

}  // namespace
}  // namespace vesk::testing
