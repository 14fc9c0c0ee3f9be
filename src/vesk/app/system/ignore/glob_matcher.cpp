/*
 * Compiles a glob into a small automaton and runs it against whole paths. Compiling checks the
 * syntax, parses the pattern into items, emits them as instructions closed by one MATCH, and then
 * tries to turn these into a table over ASCII. Matching walks the table when there is one and the
 * path is ASCII; otherwise it follows all live instructions in step, one code point at a time.
 * Both routes share accepts(), so a change to what an instruction takes reaches both. The finished
 * program is only read, and the lists that matching changes belong to the calling thread.
 */
#include "vesk/app/system/ignore/glob_matcher.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/domain/config/glob_syntax.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

// The pattern runs as a small Thompson automaton over code points, so that
// groups and stars never backtrack: matching costs path length x pattern size.
struct GlobMatcher::Program {
    enum class Op { CHAR, ANY_IN_SEGMENT, ANY, CLASS, SPLIT, JUMP, MATCH };
    // The meaning of x and y depends on op: SPLIT goes on at both x and y, JUMP at x, and CLASS
    // keeps its index into classes in x. The other ops continue at the next instruction once they
    // have taken a character.
    struct Instruction {
        Op op;
        char32_t ch = 0;
        int x = 0;
        int y = 0;
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const {
            // Comes before the negation, so "[!a]" refuses "/" too, and so does a range that spans
            // it, such as "+-9". An empty negated class "[!]" takes any other character.
            if (c == U'/') return false;
            bool inside = false;
            for (const auto& [lo, hi] : ranges) {
                if (c >= lo && c <= hi) {
                    inside = true;
                    break;
                }
            }
            return inside != negated;
        }
    };
    std::vector<Instruction> code;
    std::vector<CharClass> classes;
    // The automaton made deterministic over ASCII: state s goes to
    // table[s * 128 + byte], -1 being the state that can never match. Empty
    // when the pattern had too many states for it.
    std::vector<int> table;
    // Indexed by the same state numbers as table, and filled only together with it.
    std::vector<bool> accepting;
};

namespace {

struct Item {
    enum class Kind { CHAR, ONE, STAR, DOUBLE_STAR, CLASS, GROUP };
    explicit Item(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch;
    int classIndex = -1;
    std::vector<std::vector<Item>> alternatives;
};

class Parser {
public:
    // Parsed classes go straight into the caller's vector, which must outlive the parser; items
    // refer to them by index.
    Parser(std::u32string text, std::vector<GlobMatcher::Program::CharClass>& classes)
        : text_(std::move(text)), classes_(classes) {}

    // Outside a group, "," and "}" reach single() like other characters and stand for themselves.
    std::vector<Item> parse() {
        std::vector<Item> items;
        while (pos_ < text_.size()) {
            const char32_t c = text_[pos_++];
            if (c == U'{') {
                items.push_back(group());
            } else {
                items.push_back(single(c));
            }
        }
        return items;
    }

private:
    Item group() {
        Item item(Item::Kind::GROUP);
        // Starts with one empty alternative, so "{}" matches the empty text and "{a,}" matches "a"
        // or nothing.
        item.alternatives.emplace_back();
        while (pos_ < text_.size()) {
            const char32_t c = text_[pos_++];
            if (c == U'}') return item;
            if (c == U',') {
                item.alternatives.emplace_back();
            } else if (c == U'{') {
                throw domain::GlobSyntaxError("Cannot nest groups");
            } else {
                // single() reads a whole escape or class at once, so the comma in "{a\,b}" or
                // "{[,]}" never gets to the separator test above.
                item.alternatives.back().push_back(single(c));
            }
        }
        throw domain::GlobSyntaxError("Missing '}'");
    }

    Item single(char32_t c) {
        switch (c) {
            case U'\\':
                if (pos_ >= text_.size()) throw domain::GlobSyntaxError("No character to escape");
                return Item(Item::Kind::CHAR, text_[pos_++]);
            case U'*':
                // Stars pair up from the left: "***" becomes DOUBLE_STAR and then STAR.
                if (pos_ < text_.size() && text_[pos_] == U'*') {
                    ++pos_;
                    return Item(Item::Kind::DOUBLE_STAR);
                }
                return Item(Item::Kind::STAR);
            case U'?':
                return Item(Item::Kind::ONE);
            case U'[':
                return charClass();
            default:
                return Item(Item::Kind::CHAR, c);
        }
    }

    // The class rules of the configuration's syntax check: "^" first is a
    // literal caret, "!" first negates, a leading "-" is literal, "-" before
    // "]" is literal, "]" closes at once (so "[]" matches nothing).
    Item charClass() {
        GlobMatcher::Program::CharClass cls;
        // Gives 0 past the end, so a pattern that stops right after "[" falls through to the
        // missing "]" error.
        const auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : char32_t{0}; };
        if (at(pos_) == U'!') {
            cls.negated = true;
            ++pos_;
        }
        bool closed = false;
        bool hasRangeStart = false;
        char32_t last = 0;
        bool first = true;
        while (pos_ < text_.size()) {
            char32_t c = text_[pos_++];
            if (c == U']') {
                closed = true;
                break;
            }
            if (c == U'/') throw domain::GlobSyntaxError("Explicit 'name separator' in class");
            // A range needs a single character just before the dash. "[a-c]" first stores (a, a)
            // and then widens it to (a, c). That clears hasRangeStart, so "[a-c-e]" is refused,
            // and so is "[--a]", because a leading dash cannot start a range.
            if (c == U'-' && !first) {
                if (!hasRangeStart) throw domain::GlobSyntaxError("Invalid range");
                if (pos_ >= text_.size()) break;
                const char32_t hi = text_[pos_++];
                if (hi == U']') {
                    cls.ranges.emplace_back(U'-', U'-');
                    closed = true;
                    break;
                }
                if (hi < last) throw domain::GlobSyntaxError("Invalid range");
                // The last range is still the one-character entry for the range start, since
                // hasRangeStart is true only right after it was added.
                cls.ranges.back().second = hi;
                hasRangeStart = false;
            } else {
                cls.ranges.emplace_back(c, c);
                hasRangeStart = c != U'-';
                last = c;
            }
            first = false;
        }
        if (!closed) throw domain::GlobSyntaxError("Missing ']'");
        classes_.push_back(std::move(cls));
        Item item(Item::Kind::CLASS);
        item.classIndex = static_cast<int>(classes_.size()) - 1;
        return item;
    }

    std::u32string text_;
    std::size_t pos_ = 0;
    std::vector<GlobMatcher::Program::CharClass>& classes_;
};

using Op = GlobMatcher::Program::Op;
using Instruction = GlobMatcher::Program::Instruction;

// Returns the index of the new instruction. Callers keep indexes for later patching, not
// references, because a further push_back may move the vector's storage.
int emit(std::vector<Instruction>& code, Instruction instruction) {
    code.push_back(instruction);
    return static_cast<int>(code.size()) - 1;
}

// Appends the code for the items in order; targets not known yet are patched once the code they
// skip has been emitted. A target may be one past the last instruction, so something must always
// follow; compile() adds MATCH for this.
void emitItems(std::vector<Instruction>& code, const std::vector<Item>& items) {
    for (const Item& item : items) {
        switch (item.kind) {
            case Item::Kind::CHAR:
                emit(code, {Op::CHAR, item.ch});
                break;
            case Item::Kind::ONE:
                emit(code, {Op::ANY_IN_SEGMENT});
                break;
            case Item::Kind::CLASS:
                emit(code, {Op::CLASS, 0, item.classIndex});
                break;
            case Item::Kind::STAR:
            case Item::Kind::DOUBLE_STAR: {
                // For "a*b" the code is 0 CHAR a, 1 SPLIT to 2 or 4, 2 ANY_IN_SEGMENT, 3 JUMP to
                // 1, 4 CHAR b. The way out at 4 is open before anything is read, so a star also
                // matches nothing.
                const int split = emit(code, {Op::SPLIT});
                emit(code, {item.kind == Item::Kind::STAR ? Op::ANY_IN_SEGMENT : Op::ANY});
                emit(code, {Op::JUMP, 0, split});
                code[split].x = split + 1;
                code[split].y = static_cast<int>(code.size());
                break;
            }
            case Item::Kind::GROUP: {
                std::vector<int> jumpsToEnd;
                // Each alternative but the last gets a SPLIT before it and a JUMP to the end after
                // it. "{a,b}c" gives 0 SPLIT to 1 or 3, 1 CHAR a, 2 JUMP to 4, 3 CHAR b, 4 CHAR c.
                for (std::size_t i = 0; i < item.alternatives.size(); ++i) {
                    const bool lastAlternative = i + 1 == item.alternatives.size();
                    int split = -1;
                    if (!lastAlternative) split = emit(code, {Op::SPLIT});
                    if (split >= 0) code[split].x = split + 1;
                    emitItems(code, item.alternatives[i]);
                    if (!lastAlternative) {
                        jumpsToEnd.push_back(emit(code, {Op::JUMP}));
                        code[split].y = static_cast<int>(code.size());
                    }
                }
                for (int jump : jumpsToEnd) code[jump].x = static_cast<int>(code.size());
                break;
            }
        }
    }
}

}  // namespace

GlobMatcher::GlobMatcher(std::string pattern, std::shared_ptr<const Program> program)
    : pattern_(std::move(pattern)), program_(std::move(program)) {}

namespace {

// The consuming instructions (and MATCH) reachable from `pc` without reading.
void closure(const std::vector<Instruction>& code, int pc, std::vector<char>& seen, std::vector<int>& out) {
    // Keeps an instruction that is reached by several ways from entering the set twice. The caller
    // clears seen for each new set.
    if (seen[pc]) return;
    seen[pc] = 1;
    const Instruction& in = code[pc];
    if (in.op == Op::JUMP) {
        closure(code, in.x, seen, out);
    } else if (in.op == Op::SPLIT) {
        closure(code, in.x, seen, out);
        closure(code, in.y, seen, out);
    } else {
        out.push_back(pc);
    }
}

bool accepts(const GlobMatcher::Program& program, const Instruction& in, char32_t c) {
    switch (in.op) {
        case Op::CHAR: return in.ch == c;
        case Op::ANY_IN_SEGMENT: return c != U'/';
        case Op::ANY: return true;
        case Op::CLASS: return program.classes[in.x].contains(c);
        // MATCH takes no character, so a path that goes on after a full match is refused, and pc +
        // 1 never runs past the code.
        default: return false;
    }
}

// Subset construction over the 128 ASCII bytes. Patterns are short, so the
// table stays small; one whose states pass the bound keeps no table.
void buildTable(GlobMatcher::Program& program, std::size_t maxStates) {
    if (maxStates == 0) return;
    const std::vector<Instruction>& code = program.code;
    std::vector<std::vector<int>> states;
    std::map<std::vector<int>, int> ids;
    std::vector<char> seen(code.size());
    const auto intern = [&](std::vector<int> set) {
        // Sorting gives equal sets the same key whatever order they were found in. A new set's id
        // is its index in states, and the start set, interned first, gets the 0 that matches()
        // begins with.
        std::sort(set.begin(), set.end());
        const auto [it, added] = ids.emplace(set, static_cast<int>(states.size()));
        if (added) states.push_back(std::move(set));
        return it->second;
    };
    std::vector<int> start;
    closure(code, 0, seen, start);
    intern(std::move(start));
    std::vector<int> table;
    // The list grows while it is walked, and each state adds its 128 entries in id order, which
    // puts row s at s * 128. For "a*" there are two states: 0 goes to 1 on "a", and 1 stays in 1
    // on all but "/".
    for (std::size_t s = 0; s < states.size(); ++s) {
        if (states.size() > maxStates) return;
        for (char32_t c = 0; c < 128; ++c) {
            std::fill(seen.begin(), seen.end(), 0);
            std::vector<int> next;
            for (int pc : states[s]) {
                if (accepts(program, code[pc], c)) closure(code, pc + 1, seen, next);
            }
            table.push_back(next.empty() ? -1 : intern(std::move(next)));
        }
    }
    if (states.size() > maxStates) return;
    program.accepting.resize(states.size());
    for (std::size_t s = 0; s < states.size(); ++s) {
        program.accepting[s] = std::any_of(states[s].begin(), states[s].end(),
                                           [&](int pc) { return code[pc].op == Op::MATCH; });
    }
    // Stored only when complete; the early returns leave it empty, and matches() then runs the
    // automaton.
    program.table = std::move(table);
}

}  // namespace

GlobMatcher GlobMatcher::compile(std::string_view pattern, std::size_t maxTableStates) {
    // The configuration accepted the pattern with this check; running it here
    // keeps the two in agreement on every edge of the syntax.
    domain::checkGlobSyntax(pattern);
    auto program = std::make_shared<Program>();
    Parser parser(support::decodeUtf8(pattern), program->classes);
    const std::vector<Item> items = parser.parse();
    emitItems(program->code, items);
    // Must come before buildTable(), which follows jumps that may lead here. An empty pattern
    // consists of this instruction alone and matches only the empty path.
    emit(program->code, {Op::MATCH});
    buildTable(*program, maxTableStates);
    return GlobMatcher(std::string(pattern), std::move(program));
}

namespace {

// The instructions alive at one position of the text. An instruction is in the list when its mark
// equals the current generation, so emptying the list needs no pass over the marks, even when the
// next run is for another pattern.
struct ThreadList {
    std::vector<int> pcs;
    std::vector<unsigned> marks;
    unsigned generation = 0;

    void reset(std::size_t size) {
        pcs.clear();
        if (marks.size() < size) marks.assign(size, 0);
        if (++generation == 0) {  // wrapped: old marks could look current
            std::fill(marks.begin(), marks.end(), 0);
            generation = 1;
        }
    }
};

void addThread(const std::vector<Instruction>& code, ThreadList& list, int pc) {
    if (list.marks[pc] == list.generation) return;
    list.marks[pc] = list.generation;
    const Instruction& in = code[pc];
    if (in.op == Op::JUMP) {
        addThread(code, list, in.x);
    } else if (in.op == Op::SPLIT) {
        addThread(code, list, in.x);
        addThread(code, list, in.y);
    } else {
        list.pcs.push_back(pc);
    }
}

// Runs the automaton over a sequence of code points. The thread lists are kept
// per thread and reused, so matching allocates nothing once warm.
template <class CodePoints>
bool run(const GlobMatcher::Program& program, const CodePoints& text) {
    const std::vector<Instruction>& code = program.code;
    thread_local ThreadList current;
    thread_local ThreadList next;
    current.reset(code.size());
    next.reset(code.size());
    addThread(code, current, 0);
    for (const auto unit : text) {
        // The text holds either the chars of an ASCII path or decoded char32_t values; going
        // through the unsigned type widens both without a sign.
        const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<decltype(unit)>>(unit));
        next.reset(code.size());
        for (int pc : current.pcs) {
            const Instruction& in = code[pc];
            if (accepts(program, in, c)) addThread(code, next, pc + 1);
        }
        // Marks and generation move along with the list, so each list stays consistent with
        // itself.
        std::swap(current, next);
        // With no instruction alive, nothing later in the text can bring one back.
        if (current.pcs.empty()) return false;
    }
    for (int pc : current.pcs) {
        if (code[pc].op == Op::MATCH) return true;
    }
    return false;
}

}  // namespace

bool GlobMatcher::matches(std::string_view path) const {
    // ASCII bytes are their own code points; only other paths need decoding.
    const bool ascii =
        std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The table has columns for bytes below 128 only. Other paths are decoded first, so that "?"
    // takes a whole character and not one byte of it.
    if (ascii && !program_->table.empty()) {
        int state = 0;
        for (const char c : path) {
            state = program_->table[static_cast<std::size_t>(state) * 128 + static_cast<unsigned char>(c)];
            if (state < 0) return false;
        }
        return program_->accepting[static_cast<std::size_t>(state)];
    }
    if (ascii) return run(*program_, path);
    return run(*program_, support::decodeUtf8(path));
}

}  // namespace vesk::app
