// A small YAML 1.2 layer on libyaml: one document parsed into an immutable node
// tree under the JSON schema, and a tree written back in block style. Reading
// refuses repeated keys, a second document and input beyond the limits; aliases
// share nodes and are never expanded. Every call has its own parser or emitter,
// so calls may run on any thread at once.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::infra {

class YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

class YamlNode {
public:
    enum class Kind { Null, Boolean, Integer, Float, String, Sequence, Mapping };

    Kind kind() const { return kind_; }
    bool isScalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
    // A scalar's text as written (numbers and booleans in their plain form).
    const std::string& text() const { return text_; }
    const std::vector<YamlNodePtr>& items() const { return items_; }
    const std::vector<std::pair<YamlNodePtr, YamlNodePtr>>& entries() const { return entries_; }
    // The value under the string key `key`, or nullptr.
    const YamlNode* find(std::string_view key) const;
    // Where the node starts in the text, 1-based; 0 for built nodes.
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

    static YamlNodePtr null();
    static YamlNodePtr boolean(bool value);
    static YamlNodePtr integer(long long value);
    static YamlNodePtr string(std::string value);
    static YamlNodePtr sequence(std::vector<YamlNodePtr> items);
    static YamlNodePtr mapping(std::vector<std::pair<std::string, YamlNodePtr>> entries);

private:
    friend class YamlTreeBuilder;
    Kind kind_ = Kind::Null;
    std::string text_;
    std::vector<YamlNodePtr> items_;
    std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

// A syntax error or a broken reading rule; the message names line and column
// where libyaml gives them.
class YamlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct YamlReadLimits {
    std::size_t maxAliasesForCollections = 50;
    std::size_t maxCodePoints = 3'145'728;
    std::size_t maxNestingDepth = 100;
};

// Parses UTF-8 text (a leading byte-order mark is skipped) holding at most one
// document. Returns nullptr when the text holds no document. Throws YamlError.
YamlNodePtr parseYaml(std::string_view text, const YamlReadLimits& limits = {});

// How a plain scalar resolves under the JSON schema.
YamlNode::Kind resolvePlainScalar(std::string_view text);

// Block style, indentation 2, sequences under a key at the key's column, empty
// sequences as "[]", width 80, non-ASCII kept, "\n" line breaks, no document
// markers, no anchors. Strings that would read back as something else are quoted.
std::string emitYaml(const YamlNode& root);

}  // namespace vesk::infra
