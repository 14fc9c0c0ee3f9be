// Tokens of full-text rows worked out ahead of the write. A scan tokenises each
// row's texts on its worker threads with FTS5's own "porter unicode61"
// tokenizer; the write connection then hands those tokens to FTS5 instead of
// tokenising the same text again while it holds the write lock. The index FTS5
// builds is the same either way: a text is only taken from what was recorded
// when it is byte for byte the text recorded, and anything else is tokenised
// as usual.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct fts5_tokenizer_v2;
struct Fts5Tokenizer;

namespace vesk::infra {

class SqliteConnection;

// The tokens of one text, in the order the tokenizer gave them.
class FullTextTokens {
public:
    // Bytes held, which is what a caller bounds.
    std::size_t heldBytes() const { return data_.capacity(); }

private:
    friend class FullTextTokenizer;
    friend struct FullTextTokenReplayAccess;
    // Per token: its flags, its size, its bytes, then its start as a zigzag
    // difference from the previous start and its end as one from its start.
    std::string data_;
};

// Tokenises texts exactly as the full-text table does. Holds a private
// in-memory connection and one instance of FTS5's built-in tokenizer on it,
// which SQLite lets only one thread use at a time: one FullTextTokenizer per
// thread, which may be handed from thread to thread between calls.
class FullTextTokenizer {
public:
    FullTextTokenizer();
    ~FullTextTokenizer();
    FullTextTokenizer(const FullTextTokenizer&) = delete;
    FullTextTokenizer& operator=(const FullTextTokenizer&) = delete;

    // False when the text could not be tokenised here (too long for FTS5, or
    // an SQLite failure); the write connection then tokenises it itself.
    bool tokenize(std::string_view text, FullTextTokens& out);

private:
    sqlite3* db_ = nullptr;
    fts5_tokenizer_v2* porter_ = nullptr;
    Fts5Tokenizer* instance_ = nullptr;  // of porter_, configured as the table's
};

// Puts the replaying tokenizer in place of "porter" on `connection`, for the
// full-text tables it opens from now on; a table it already tokenised with
// keeps the built-in one. Throws SqliteError when FTS5 refuses.
void installFullTextTokenReplay(SqliteConnection& connection);

// While alive, the texts FTS5 tokenises as documents on this thread, on a
// connection with the replaying tokenizer, are matched in order against
// `entries`: a text equal to the next entry's takes that entry's tokens (or,
// without tokens, is tokenised as usual); any other text is tokenised as usual.
class FullTextTokenReplay {
public:
    struct Entry {
        std::string_view text;
        const FullTextTokens* tokens = nullptr;
    };

    explicit FullTextTokenReplay(std::span<const Entry> entries);
    ~FullTextTokenReplay();
    FullTextTokenReplay(const FullTextTokenReplay&) = delete;
    FullTextTokenReplay& operator=(const FullTextTokenReplay&) = delete;

    // Texts that took recorded tokens so far.
    std::size_t replayed() const { return replayed_; }
    // Texts that took recorded tokens on this thread since it started, in any
    // replay: whether a caller's path through the index still replays.
    static std::size_t replayedOnThisThread();

private:
    friend struct FullTextTokenReplayAccess;
    std::span<const Entry> entries_;
    std::size_t next_ = 0;
    std::size_t replayed_ = 0;
    FullTextTokenReplay* outer_;
};

}  // namespace vesk::infra
