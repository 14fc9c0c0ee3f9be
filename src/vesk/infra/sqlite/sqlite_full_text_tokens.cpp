/*
 * Packs a text's tokens into a byte string once and feeds them to FTS5 later, sparing a second
 * tokenisation. FullTextTokenizer records with the porter tokenizer of its own in-memory
 * connection. installFullTextTokenReplay puts a wrapper in place of porter on a write connection;
 * while a FullTextTokenReplay is alive on the thread, the wrapper compares document texts with the
 * next expected one and replays its tokens, and otherwise calls the built-in tokenizer.
 */
#include "vesk/infra/sqlite/sqlite_full_text_tokens.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

namespace {

// The one tokenizer configuration tokens are recorded for: the base tokenizer
// "porter" wraps, as the full-text table names it.
constexpr const char* kRecordedBase = "unicode61";

// FTS5 hands out its API by writing it through the pointer bound here, so the query's result row
// is of no interest. Null means that the API could not be had or is too old.
fts5_api* fts5ApiOf(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (api != nullptr && api->iVersion < 3) return nullptr;  // no v2 tokenizers before version 3
    return api;
}

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02.
void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Moves the caller's pointer past the number. It checks no end, so it must start on a number
// appendVarint wrote in full.
std::uint64_t readVarint(const unsigned char*& at) {
    std::uint64_t value = 0;
    int shift = 0;
    while (*at & 0x80) {
        value |= static_cast<std::uint64_t>(*at++ & 0x7f) << shift;
        shift += 7;
    }
    return value | static_cast<std::uint64_t>(*at++) << shift;
}

// Folds the sign into the lowest bit so that small negative distances stay short: 0, -1, 1, -2
// become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

struct Recording {
    std::string* out;
    std::int64_t previousStart = 0;
};

// Called from inside SQLite, which no exception may cross.
int recordToken(void* context, int flags, const char* token, int size, int start, int end) noexcept {
    auto* recording = static_cast<Recording*>(context);
    std::string& out = *recording->out;
    try {
        // A token is stored as flags, byte count, bytes, distance from the previous start and
        // length in the source text. After a token at 0, one spanning 4 to 9 stores distance 4 and
        // length 5, zigzagged to 8 and 10.
        appendVarint(out, static_cast<std::uint32_t>(flags));
        appendVarint(out, static_cast<std::uint32_t>(size));
        out.append(token, static_cast<std::size_t>(size));
        appendVarint(out, zigzag(start - recording->previousStart));
        appendVarint(out, zigzag(static_cast<std::int64_t>(end) - start));
    } catch (const std::bad_alloc&) {
        // Makes the tokenizer stop with an error; tokenize then discards the string, a
        // half-written token included.
        return SQLITE_NOMEM;
    }
    recording->previousStart = start;
    return SQLITE_OK;
}

// The replaying tokenizer, registered as "porter" on a write connection. It
// wraps that connection's built-in porter tokenizer and hands texts it has no
// recorded tokens for to it.
struct ReplayModule {
    fts5_tokenizer_v2* porter;
    void* porterContext;
};

struct ReplayInstance {
    const ReplayModule* module;
    Fts5Tokenizer* inner;
    bool recordedConfiguration;
};

// The wrapper gets no argument from whoever runs the insert, so it finds the replay in force
// through the thread both run on.
thread_local FullTextTokenReplay* activeReplay = nullptr;
thread_local std::size_t replayedOnThread = 0;

}  // namespace

struct FullTextTokenReplayAccess {
    // The recorded tokens for `text` when it is the next text expected, else
    // null; advances past the entry whenever the text matches it.
    static const FullTextTokens* take(const char* text, int size) {
        FullTextTokenReplay* replay = activeReplay;
        if (replay == nullptr || replay->next_ >= replay->entries_.size()) return nullptr;
        const FullTextTokenReplay::Entry& entry = replay->entries_[replay->next_];
        // A text that differs leaves the entry in place: it goes to the built-in tokenizer, and
        // the expected one can still match afterwards.
        if (entry.text.size() != static_cast<std::size_t>(size)) return nullptr;
        if (size > 0 && std::memcmp(entry.text.data(), text, entry.text.size()) != 0) return nullptr;
        // Counts off entries without tokens too; otherwise the next text would be compared with
        // this one and the replay would stall here.
        ++replay->next_;
        if (entry.tokens != nullptr) {
            ++replay->replayed_;
            ++replayedOnThread;
        }
        return entry.tokens;
    }

    static int replay(const FullTextTokens& tokens, void* context,
                      int (*xToken)(void*, int, const char*, int, int, int)) {
        const auto* at = reinterpret_cast<const unsigned char*>(tokens.data_.data());
        const auto* const end = at + tokens.data_.size();
        std::int64_t start = 0;
        int rc = SQLITE_OK;
        while (at < end && rc == SQLITE_OK) {
            const auto flags = static_cast<int>(readVarint(at));
            const auto size = static_cast<int>(readVarint(at));
            const auto* token = reinterpret_cast<const char*>(at);
            at += size;
            start += unzigzag(readVarint(at));
            const std::int64_t tokenEnd = start + unzigzag(readVarint(at));
            rc = xToken(context, flags, token, size, static_cast<int>(start), static_cast<int>(tokenEnd));
        }
        // As the built-in tokenizers do: a callback's SQLITE_DONE stops early without failing.
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
};

namespace {

int replayCreate(void* context, const char** args, int argCount, Fts5Tokenizer** out) {
    *out = nullptr;
    const auto* module = static_cast<const ReplayModule*>(context);
    auto* instance = static_cast<ReplayInstance*>(sqlite3_malloc(sizeof(ReplayInstance)));
    if (instance == nullptr) return SQLITE_NOMEM;
    instance->module = module;
    instance->inner = nullptr;
    instance->recordedConfiguration = argCount == 1 && sqlite3_stricmp(args[0], kRecordedBase) == 0;
    // Made even for the recorded configuration, since texts without recorded tokens still need it.
    const int rc = module->porter->xCreate(module->porterContext, args, argCount, &instance->inner);
    if (rc != SQLITE_OK) {
        sqlite3_free(instance);
        return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(instance);
    return SQLITE_OK;
}

void replayDelete(Fts5Tokenizer* tokenizer) {
    auto* instance = reinterpret_cast<ReplayInstance*>(tokenizer);
    if (instance == nullptr) return;
    instance->module->porter->xDelete(instance->inner);
    sqlite3_free(instance);
}

int replayTokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
                   const char* locale, int localeSize, int (*xToken)(void*, int, const char*, int, int, int)) {
    auto* instance = reinterpret_cast<ReplayInstance*>(tokenizer);
    // Tokens were recorded for document text with no locale, so query text, other configurations
    // and localised text take the built-in path.
    if (instance->recordedConfiguration && flags == FTS5_TOKENIZE_DOCUMENT && localeSize == 0) {
        if (const FullTextTokens* tokens = FullTextTokenReplayAccess::take(text, size)) {
            return FullTextTokenReplayAccess::replay(*tokens, context, xToken);
        }
    }
    return instance->module->porter->xTokenize(instance->inner, context, flags, text, size, locale, localeSize,
                                               xToken);
}

void replayModuleDestroy(void* module) { delete static_cast<ReplayModule*>(module); }

}  // namespace

FullTextTokenizer::FullTextTokenizer() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    fts5_api* api = fts5ApiOf(db_);
    if (api == nullptr || api->xFindTokenizer_v2(api, "porter", &porterContext_, &porter_) != SQLITE_OK) {
        // Leases then carry no instance and their tokenize returns false, so no tokens are
        // recorded and the writer tokenises for itself.
        porter_ = nullptr;
    }
}

FullTextTokenizer::~FullTextTokenizer() {
    // Instances go before the connection their tokenizer belongs to. Leases must be gone by now,
    // as ending one locks this object's mutex.
    for (Fts5Tokenizer* instance : instances_) porter_->xDelete(instance);
    sqlite3_close(db_);
}

FullTextTokenizer::Lease FullTextTokenizer::lend() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        Fts5Tokenizer* instance = idle_.back();
        idle_.pop_back();
        return Lease(*this, instance);
    }
    if (porter_ == nullptr) return Lease(*this, nullptr);
    // Room is made before the instance exists, so that recording it cannot throw and lose it, and
    // returning it in ~Lease never allocates.
    instances_.reserve(instances_.size() + 1);
    idle_.reserve(instances_.size() + 1);
    // Made under the lock: making one goes through the connection, which the
    // instances share.
    const char* args[] = {kRecordedBase};
    Fts5Tokenizer* instance = nullptr;
    if (porter_->xCreate(porterContext_, args, 1, &instance) != SQLITE_OK) return Lease(*this, nullptr);
    instances_.push_back(instance);
    return Lease(*this, instance);
}

std::size_t FullTextTokenizer::instanceCount() {
    std::lock_guard lock(mutex_);
    return instances_.size();
}

FullTextTokenizer::Lease::~Lease() {
    if (instance_ == nullptr) return;
    std::lock_guard lock(owner_.mutex_);
    owner_.idle_.push_back(instance_);
}

bool FullTextTokenizer::Lease::tokenize(std::string_view text, FullTextTokens& out) const {
    if (instance_ == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    std::string data;
    Recording recording{&data};
    const int rc = owner_.porter_->xTokenize(instance_, &recording, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0, recordToken);
    if (rc != SQLITE_OK) return false;
    out.data_ = std::move(data);
    return true;
}

void installFullTextTokenReplay(SqliteConnection& connection) {
    fts5_api* api = fts5ApiOf(connection.handle());
    if (api == nullptr) throw SqliteError("FTS5 is not available on this connection");
    auto module = std::make_unique<ReplayModule>();
    // Must come before the registration below: afterwards the name would find the wrapper, which
    // would then call itself.
    if (api->xFindTokenizer_v2(api, "porter", &module->porterContext, &module->porter) != SQLITE_OK) {
        throw SqliteError("FTS5 has no porter tokenizer");
    }
    fts5_tokenizer_v2 replaying{};
    replaying.iVersion = 2;
    replaying.xCreate = replayCreate;
    replaying.xDelete = replayDelete;
    replaying.xTokenize = replayTokenize;
    const int rc = api->xCreateTokenizer_v2(api, "porter", module.get(), &replaying, replayModuleDestroy);
    if (rc != SQLITE_OK) throw SqliteError("could not register the full-text tokenizer", rc);
    module.release();  // registered: FTS5 frees it with the connection
}

// Replays nest: the one in force before is kept and restored at the end, so they must end in
// reverse order on the same thread. The span does not own its entries; the caller's array must
// outlive the replay.
FullTextTokenReplay::FullTextTokenReplay(std::span<const Entry> entries) : entries_(entries), outer_(activeReplay) {
    activeReplay = this;
}

FullTextTokenReplay::~FullTextTokenReplay() { activeReplay = outer_; }

// Counts the texts replayed since the thread began, across replays, so one replay's share is the
// difference of two readings.
std::size_t FullTextTokenReplay::replayedOnThisThread() { return replayedOnThread; }

}  // namespace vesk::infra
