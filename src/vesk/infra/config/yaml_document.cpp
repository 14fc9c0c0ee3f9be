/*
 * Converts between YAML text and a tree of YamlNode objects with libyaml. Parsing checks encoding
 * and length, then feeds the parser's events to a builder that keeps unfinished containers on a
 * stack and links each one to its parent when it ends. Emitting walks a tree and sends the
 * matching events to a libyaml emitter that appends to a string. Both directions rely on
 * resolvePlainScalar to say what an unquoted text means, so a string that looks like another kind
 * is quoted on output and reads back as a string.
 */
#include "vesk/infra/config/yaml_document.hpp"

#include <yaml.h>

#include <map>
#include <unordered_set>

#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

// libyaml hands over a tag like `!!int` in expanded form: this prefix followed by `int`.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// libyaml counts lines and columns from 0, while messages count from 1.
std::string position(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string parserProblem(const yaml_parser_t& parser) {
    const std::string problem = parser.problem ? parser.problem : "unknown YAML error";
    // Reader errors concern raw bytes, so they are located by an offset instead of a line and
    // column.
    if (parser.error == YAML_READER_ERROR) {
        return problem + " at byte " + std::to_string(parser.problem_offset);
    }
    std::string message;
    if (parser.context) message = std::string(parser.context) + " (" + position(parser.context_mark) + "): ";
    return message + problem + " (" + position(parser.problem_mark) + ")";
}

// Walks the grammar below once and accepts only if the whole text was consumed: for 01 the walk
// stops after the 0, and 1. fails for want of a digit. `integral` has a meaning only when the
// result is true; 1e3 sets it to false although its value is whole.
bool isJsonNumber(std::string_view text, bool& integral) {
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    std::size_t i = 0;
    // The bounds test comes first, so the walk may ask about a position past the end.
    const auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (i < text.size() && text[i] == '-') ++i;
    if (!digit(i)) return false;
    if (text[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    integral = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        integral = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        integral = false;
    }
    return i == text.size();
}

// Counts the bytes that start a character: continuation bytes have the form 10xxxxxx and are
// skipped, so the two bytes C3 A9 count as one. Correct only for valid UTF-8, which `build` checks
// first.
std::size_t countCodePoints(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// "null" and an empty key both stand for the null key: two of them are duplicates.
std::string keyIdentity(const YamlNode& key) {
    // The kind goes in front so that the key 1 and the quoted key "1" count as different.
    const std::string kind = std::to_string(static_cast<int>(key.kind())) + ':';
    return key.kind() == YamlNode::Kind::Null ? kind : kind + key.text();
}

}  // namespace

// Matches string keys only: an unquoted key `true` is Boolean and is not found by "true". The
// pointer stays valid only while the tree holds the value.
const YamlNode* YamlNode::find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k->kind() == Kind::String && k->text() == key) return v.get();
    }
    return nullptr;
}

// Matching is exact and case-sensitive: `True`, `yes` and `~` stay strings, which lets an unquoted
// `root: ~` mean the home folder. The emitter uses the same function to decide on quotes, so a
// change here affects both directions.
YamlNode::Kind resolvePlainScalar(std::string_view text) {
    if (text.empty() || text == "null") return YamlNode::Kind::Null;
    if (text == "true" || text == "false") return YamlNode::Kind::Boolean;
    bool integral = false;
    if (isJsonNumber(text, integral)) return integral ? YamlNode::Kind::Integer : YamlNode::Kind::Float;
    return YamlNode::Kind::String;
}

// Turns the parser's events into nodes. Containers under construction sit on
// an explicit stack, so nesting costs heap, not call depth, and is capped.
class YamlTreeBuilder {
public:
    // Keeps a reference, so `limits` must outlive the builder. One builder serves one `build`,
    // because anchors, root and alias count are not reset.
    explicit YamlTreeBuilder(const YamlReadLimits& limits) : limits_(limits) {}

    YamlNodePtr build(std::string_view text) {
        // The byte-order mark is dropped first, so it does not count towards the code-point limit.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!support::isValidUtf8(text)) throw YamlError("the text is not valid UTF-8");
        if (countCodePoints(text) > limits_.maxCodePoints) {
            throw YamlError("the text is longer than " + std::to_string(limits_.maxCodePoints) + " code points");
        }
        yaml_parser_t parser;
        if (!yaml_parser_initialize(&parser)) throw YamlError("could not create the YAML parser");
        // Declared after initialization succeeded, so it releases only a live parser, on return as
        // well as on a throw.
        struct ParserGuard {
            yaml_parser_t* parser;
            ~ParserGuard() { yaml_parser_delete(parser); }
        } parserGuard{&parser};
        // libyaml keeps the pointer without copying, so the bytes behind `text` must stay alive
        // until parsing ends.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

        int documents = 0;
        while (true) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser, &event)) throw YamlError(parserProblem(parser));
            // Placed after the parse call because a failed one leaves no event to delete; a
            // handler that throws below still has its event released.
            struct EventGuard {
                yaml_event_t* event;
                ~EventGuard() { yaml_event_delete(event); }
            } eventGuard{&event};
            switch (event.type) {
                case YAML_STREAM_END_EVENT:
                    // Null when the text held no document, as with an empty file.
                    return root_;
                case YAML_DOCUMENT_START_EVENT:
                    // Without this check a later document would silently replace the root of the
                    // first.
                    if (++documents > 1) {
                        throw YamlError("expected a single document in the stream but found another document (" +
                                        position(event.start_mark) + ")");
                    }
                    break;
                case YAML_SCALAR_EVENT:
                    scalar(event);
                    break;
                case YAML_ALIAS_EVENT:
                    alias(event);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                    open(event);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    close();
                    break;
                default:
                    break;
            }
        }
    }

private:
    // A container that has started but not ended. `keys` holds the identities already seen in a
    // mapping, and an empty `anchor` means none was given.
    struct Open {
        std::shared_ptr<YamlNode> node;
        std::string anchor;
        YamlNodePtr pendingKey;  // mappings: the key waiting for its value
        std::unordered_set<std::string> keys;
    };

    static std::shared_ptr<YamlNode> newNode(YamlNode::Kind kind, const yaml_mark_t& mark) {
        auto node = std::make_shared<YamlNode>();
        node->kind_ = kind;
        node->line_ = mark.line + 1;
        node->column_ = mark.column + 1;
        return node;
    }

    // A missing tag becomes an empty string, which the callers test for.
    static std::string tagOf(const unsigned char* tag) {
        return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
    }

    [[noreturn]] static void unsupportedTag(const std::string& tag, const yaml_mark_t& mark) {
        throw YamlError("unsupported tag " + tag + " (" + position(mark) + ")");
    }

    // An untagged plain scalar gets its kind from its text; a quoted or block one is a String, and
    // so is one tagged `!`. A typed tag must agree with the text: `!!int 1.5` resolves to Float
    // and is refused, while `!!float 3` is accepted as Float. The text itself is kept as written.
    void scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        std::string text(reinterpret_cast<const char*>(data.value), data.length);
        const std::string tag = tagOf(data.tag);
        YamlNode::Kind kind = YamlNode::Kind::String;
        if (tag.empty()) {
            if (data.style == YAML_PLAIN_SCALAR_STYLE) kind = resolvePlainScalar(text);
        } else if (tag != "!") {
            const std::string_view name =
                std::string_view(tag).starts_with(kTagPrefix) ? std::string_view(tag).substr(kTagPrefix.size()) : "";
            if (name == "str") {
                kind = YamlNode::Kind::String;
            } else if (name == "null") {
                kind = YamlNode::Kind::Null;
            } else if (name == "bool" || name == "int" || name == "float") {
                kind = resolvePlainScalar(text);
                const bool fits = (name == "bool" && kind == YamlNode::Kind::Boolean) ||
                                  (name == "int" && kind == YamlNode::Kind::Integer) ||
                                  (name == "float" && (kind == YamlNode::Kind::Float || kind == YamlNode::Kind::Integer));
                if (!fits) throw YamlError("the value " + text + " does not match its tag " + tag + " (" +
                                           position(event.start_mark) + ")");
                if (name == "float") kind = YamlNode::Kind::Float;
            } else {
                unsupportedTag(tag, event.start_mark);
            }
        }
        auto node = newNode(kind, event.start_mark);
        node->text_ = std::move(text);
        // A reused anchor name replaces the earlier node, so later aliases get the newest one.
        if (data.anchor) anchors_[reinterpret_cast<const char*>(data.anchor)] = node;
        attach(node, event.start_mark);
    }

    void alias(const yaml_event_t& event) {
        const std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            throw YamlError("found undefined alias " + name + " (" + position(event.start_mark) + ")");
        }
        // Counted before comparing, so exactly the limit is allowed: with a limit of 2 the third
        // such alias throws. Nested aliases to collections can make a short text expand enormously
        // when walked; scalars cannot, so they are not counted.
        if (!found->second->isScalar() && ++collectionAliases_ > limits_.maxAliasesForCollections) {
            throw YamlError("the number of aliases to collections exceeds the limit of " +
                            std::to_string(limits_.maxAliasesForCollections) + " (" + position(event.start_mark) + ")");
        }
        // The node is shared, not copied, so one node can sit in several places and keeps the
        // position of its definition.
        attach(found->second, event.start_mark);
    }

    void open(const yaml_event_t& event) {
        const bool isSequence = event.type == YAML_SEQUENCE_START_EVENT;
        const std::string tag = tagOf(isSequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        const std::string expected = std::string(kTagPrefix) + (isSequence ? "seq" : "map");
        if (!tag.empty() && tag != "!" && tag != expected) unsupportedTag(tag, event.start_mark);
        // The stack holds the containers still open. With a limit of 2, [[1]] passes at sizes 0
        // and 1, and a third level is refused at size 2.
        if (stack_.size() >= limits_.maxNestingDepth) {
            throw YamlError("the nesting depth exceeds the limit of " + std::to_string(limits_.maxNestingDepth) +
                            " (" + position(event.start_mark) + ")");
        }
        const unsigned char* anchor = isSequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        Open entry;
        entry.node = newNode(isSequence ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping, event.start_mark);
        if (anchor) entry.anchor = reinterpret_cast<const char*>(anchor);
        // The new container is not linked to its parent yet; `close` does that once its content is
        // complete.
        stack_.push_back(std::move(entry));
    }

    void close() {
        // Taken off the stack before attaching, so that `attach` finds the parent on top instead
        // of the container itself.
        Open done = std::move(stack_.back());
        stack_.pop_back();
        // Registered only now, so a collection can never contain an alias to itself.
        if (!done.anchor.empty()) anchors_[done.anchor] = done.node;
        // The empty mark never reaches a message: `attach` prints it for duplicate keys only, and
        // a collection is refused as a key before that.
        attach(done.node, {});
    }

    // Puts a finished node at the root, into a sequence or into a mapping. In a mapping, nodes
    // alternate between key and value: for `a: 1` the first becomes pendingKey and the second
    // completes the entry.
    void attach(const YamlNodePtr& node, const yaml_mark_t& mark) {
        if (stack_.empty()) {
            root_ = node;
            return;
        }
        Open& parent = stack_.back();
        if (parent.node->kind_ == YamlNode::Kind::Sequence) {
            parent.node->items_.push_back(node);
            return;
        }
        if (!parent.pendingKey) {
            if (!node->isScalar()) {
                throw YamlError("collections are not supported as mapping keys (line " +
                                std::to_string(node->line()) + ", column " + std::to_string(node->column()) + ")");
            }
            if (!parent.keys.insert(keyIdentity(*node)).second) {
                throw YamlError("duplicate key `" + node->text() + "` (" + position(mark) + ")");
            }
            // A `<<` key is stored like other string keys; no merging takes place.
            parent.pendingKey = node;
            return;
        }
        parent.node->entries_.emplace_back(std::move(parent.pendingKey), node);
        parent.pendingKey.reset();
    }

    const YamlReadLimits& limits_;
    std::vector<Open> stack_;
    std::map<std::string, YamlNodePtr> anchors_;
    std::size_t collectionAliases_ = 0;
    YamlNodePtr root_;
};

YamlNodePtr parseYaml(std::string_view text, const YamlReadLimits& limits) {
    return YamlTreeBuilder(limits).build(text);
}

// Relies on a default-constructed node being of kind Null.
YamlNodePtr YamlNode::null() { return std::make_shared<YamlNode>(); }

// Uses the two spellings that resolvePlainScalar knows, so the value reads back as Boolean.
YamlNodePtr YamlNode::boolean(bool value) {
    auto node = std::make_shared<YamlNode>();
    node->kind_ = Kind::Boolean;
    node->text_ = value ? "true" : "false";
    return node;
}

YamlNodePtr YamlNode::integer(long long value) {
    auto node = std::make_shared<YamlNode>();
    node->kind_ = Kind::Integer;
    node->text_ = std::to_string(value);
    return node;
}

// The text is stored as given; whether it needs quotes is decided when it is emitted.
YamlNodePtr YamlNode::string(std::string value) {
    auto node = std::make_shared<YamlNode>();
    node->kind_ = Kind::String;
    node->text_ = std::move(value);
    return node;
}

YamlNodePtr YamlNode::sequence(std::vector<YamlNodePtr> items) {
    auto node = std::make_shared<YamlNode>();
    node->kind_ = Kind::Sequence;
    node->items_ = std::move(items);
    return node;
}

// Wraps each key in a String node and keeps the given order. Duplicate keys are not checked here,
// unlike in parsed text.
YamlNodePtr YamlNode::mapping(std::vector<std::pair<std::string, YamlNodePtr>> entries) {
    auto node = std::make_shared<YamlNode>();
    node->kind_ = Kind::Mapping;
    for (auto& [key, value] : entries) node->entries_.emplace_back(string(std::move(key)), std::move(value));
    return node;
}

namespace {

// Holds one libyaml emitter for one document. It cannot be copied because libyaml keeps the
// address of out_.
class Emitter {
public:
    Emitter() {
        if (!yaml_emitter_initialize(&emitter_)) throw YamlError("could not create the YAML emitter");
        yaml_emitter_set_output(&emitter_, &Emitter::append, &out_);
        yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, 80);
        // Lets characters beyond ASCII appear as they are instead of as escapes.
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // libyaml requires the events in this order. The 1 given to the document start and end marks
    // them as implicit, so no `---` or `...` is asked for. One event variable is enough because
    // `emit` hands each event over before the next is set up. The text is moved out at the end, so
    // an Emitter is used once.
    std::string document(const YamlNode& root) {
        yaml_event_t event;
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        emit(event);
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        emit(event);
        node(root);
        yaml_document_end_event_initialize(&event, 1);
        emit(event);
        yaml_stream_end_event_initialize(&event);
        emit(event);
        // The emitter buffers its output, so out_ is known to be complete only after the flush.
        if (!yaml_emitter_flush(&emitter_)) fail();
        return std::move(out_);
    }

private:
    // Called by libyaml with each filled buffer; returning 1 reports that the bytes were taken.
    static int append(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    [[noreturn]] void fail() {
        throw YamlError(std::string("could not write YAML: ") + (emitter_.problem ? emitter_.problem : "unknown error"));
    }

    void emit(yaml_event_t& event) {
        // yaml_emitter_emit takes the event over, also when it fails.
        if (!yaml_emitter_emit(&emitter_, &event)) fail();
    }

    // `plain` permits an unquoted form but does not force it: the emitter still quotes text that
    // plain style cannot hold, such as `a: b`.
    void scalar(const std::string& text, bool plain) {
        yaml_event_t event;
        const auto* value = reinterpret_cast<const yaml_char_t*>(text.data());
        // Without a plain reading the emitter picks single quotes, or double
        // quotes when single quotes cannot hold the text.
        if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, value, static_cast<int>(text.size()), plain ? 1 : 0,
                                          1, YAML_ANY_SCALAR_STYLE)) {
            fail();
        }
        emit(event);
    }

    // Calls itself once per nesting level, so call depth follows the depth of the tree, unlike the
    // explicit stack used for parsing.
    void node(const YamlNode& value) {
        yaml_event_t event;
        switch (value.kind()) {
            case YamlNode::Kind::Null:
                scalar("null", true);
                return;
            case YamlNode::Kind::Boolean:
            case YamlNode::Kind::Integer:
            case YamlNode::Kind::Float:
                scalar(value.text(), true);
                return;
            case YamlNode::Kind::String:
                // The strings 123 and true would read back as other kinds, so they lose the plain
                // form and are quoted; an empty string would read back as null and becomes ''.
                scalar(value.text(), resolvePlainScalar(value.text()) == YamlNode::Kind::String);
                return;
            case YamlNode::Kind::Sequence:
                // An empty list has no items to put on lines of their own, so flow style writes it
                // as [].
                yaml_sequence_start_event_initialize(
                    &event, nullptr, nullptr, 1,
                    value.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
                emit(event);
                for (const YamlNodePtr& item : value.items()) node(*item);
                yaml_sequence_end_event_initialize(&event);
                emit(event);
                return;
            case YamlNode::Kind::Mapping:
                yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
                emit(event);
                for (const auto& [key, entry] : value.entries()) {
                    node(*key);
                    node(*entry);
                }
                yaml_mapping_end_event_initialize(&event);
                emit(event);
                return;
        }
    }

    yaml_emitter_t emitter_;
    std::string out_;
};

}  // namespace

// A fresh emitter for each call, so calls share no state.
std::string emitYaml(const YamlNode& root) { return Emitter().document(root); }

}  // namespace vesk::infra
