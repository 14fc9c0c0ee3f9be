// Tokens of full-text rows worked out ahead of the write. A scan tokenises each
// row's texts on its worker threads with FTS5's own "porter unicode61"
// tokenizer; the write connection then hands those tokens to FTS5 instead of
// tokenising the same text again while it holds the write lock. The index FTS5
// builds is the same either way: a text is only taken from what was recorded
// when it is byte for byte the text recorded, and anything else is tokenised
// as usual.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Tokenises texts exactly as the full-text table does, through FTS5's built-in
// tokenizer on a private in-memory connection. SQLite lets one thread at a
// time use a tokenizer instance, so each thread that tokenises borrows an
// instance of its own and gives it back for the next; the connection is
// opened once however many threads tokenise. Safe from several threads; it
// outlives its leases.
class FullTextTokenizer {
public:
    // An instance of the tokenizer, the holding thread's alone until it ends.
    class Lease {
    public:
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // False when the text could not be tokenised here (too long for FTS5, or
        // an SQLite failure); the write connection then tokenises it itself.
        bool tokenize(std::string_view text, FullTextTokens& out) const;

    private:
        friend class FullTextTokenizer;
        Lease(FullTextTokenizer& owner, Fts5Tokenizer* instance) : owner_(owner), instance_(instance) {}

        FullTextTokenizer& owner_;
        Fts5Tokenizer* instance_;  // null when none could be made
    };

    FullTextTokenizer();
    ~FullTextTokenizer();
    FullTextTokenizer(const FullTextTokenizer&) = delete;
    FullTextTokenizer& operator=(const FullTextTokenizer&) = delete;

    // An idle instance, or a new one when every one made is lent.
    Lease lend();
    // Instances made so far: the most leases held at once.
    std::size_t instanceCount();

private:
    sqlite3* db_ = nullptr;
    fts5_tokenizer_v2* porter_ = nullptr;
    void* porterContext_ = nullptr;
    std::mutex mutex_;
    std::vector<Fts5Tokenizer*> instances_;  // every one made, deleted with the tokenizer
    std::vector<Fts5Tokenizer*> idle_;       // capacity kept at instances_.size(): giving back never allocates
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
