// Readers and writers of the model-server answers. Bodies are parsed into a
// small tree that, unlike nlohmann's own, keeps every occurrence of a repeated
// key, so each record decides what a repeat means: refused for the dedicated
// readers, first one wins for a rerank result.
#include "vesk/infra/embedding/model_messages.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace vesk::infra {
namespace {

struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double number = 0.0;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// nlohmann SAX events into a Node tree; repeated keys are all kept.
class TreeBuilder {
public:
    using number_integer_t = support::Json::number_integer_t;
    using number_unsigned_t = support::Json::number_unsigned_t;
    using number_float_t = support::Json::number_float_t;
    using string_t = support::Json::string_t;
    using binary_t = support::Json::binary_t;

    bool null() { return add(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Boolean;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t v) {
        Node n;
        n.kind = Node::Kind::Integer;
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.unsignedInteger = v;
        return add(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) {
        Node n;
        n.kind = Node::Kind::Float;
        n.number = v;
        return add(std::move(n));
    }
    bool string(string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    bool key(string_t& k) {
        stack_.back()->members.emplace_back(std::move(k), Node{});
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    // The slot for the next value: the root, a new array element, or the value of the last key.
    Node* slot() {
        if (stack_.empty()) return &root_;
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.emplace_back();
            return &parent.items.back();
        }
        return &parent.members.back().second;
    }
    bool add(Node&& n) {
        *slot() = std::move(n);
        return true;
    }
    // Pointers on the stack stay valid: only the innermost open container grows.
    bool open(Node&& n) {
        Node* target = slot();
        *target = std::move(n);
        stack_.push_back(target);
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string error_;
};

std::string_view describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Boolean: return "a boolean";
        case Node::Kind::Integer:
        case Node::Kind::Unsigned:
        case Node::Kind::Float: return "a number";
        case Node::Kind::String: return "a string";
        case Node::Kind::Array: return "an array";
        case Node::Kind::Object: return "an object";
    }
    return "a value";
}

[[noreturn]] void wrongKind(const Node& n, std::string_view expected) {
    throw ModelMessageError("Cannot read " + std::string(describe(n)) + " as " + std::string(expected));
}

// Runs `read` for the property `name` of `type`, adding both to a failure's path.
template <class F>
auto property(std::string_view type, std::string_view name, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const ModelMessageError& e) {
        throw ModelMessageError("Error processing property [" + std::string(name) + "] of type [" + std::string(type) +
                                "]: " + e.what());
    }
}

template <class F>
auto element(std::size_t position, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const ModelMessageError& e) {
        throw ModelMessageError("element [" + std::to_string(position) + "]: " + e.what());
    }
}

// Visits the members of an object record whose known names may each occur once.
template <class F>
void readOnce(const Node& n, std::string_view type, std::initializer_list<std::string_view> known, F&& onMember) {
    if (n.kind != Node::Kind::Object) wrongKind(n, "an object of type " + std::string(type));
    std::uint32_t seen = 0;
    for (const auto& [name, value] : n.members) {
        std::uint32_t bit = 1;
        bool isKnown = false;
        for (std::string_view k : known) {
            if (k == name) {
                isKnown = true;
                break;
            }
            bit <<= 1;
        }
        if (!isKnown) continue;  // unknown properties are skipped whole
        if (seen & bit) {
            throw ModelMessageError("Duplicate property [" + name + "] encountered during deserialization of type: " +
                                    std::string(type));
        }
        seen |= bit;
        property(type, name, [&] {
            onMember(name, value);
            return 0;
        });
    }
}

std::optional<std::int32_t> readInt32(const Node& n) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (n.kind) {
        case Node::Kind::Null: return std::nullopt;
        case Node::Kind::Integer:
            if (n.integer >= lo && n.integer <= hi) return static_cast<std::int32_t>(n.integer);
            break;
        case Node::Kind::Unsigned:
            if (n.unsignedInteger <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n.unsignedInteger);
            break;
        case Node::Kind::Float:
            if (std::isfinite(n.number) && std::trunc(n.number) == n.number && n.number >= lo && n.number <= hi)
                return static_cast<std::int32_t>(n.number);
            break;
        default: wrongKind(n, "a 32-bit integer");
    }
    throw ModelMessageError("Number is out of the range of a 32-bit integer");
}

std::optional<double> readDouble(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return std::nullopt;
        case Node::Kind::Integer: return static_cast<double>(n.integer);
        case Node::Kind::Unsigned: return static_cast<double>(n.unsignedInteger);
        case Node::Kind::Float: return n.number;
        default: wrongKind(n, "a number");
    }
}

std::string scalarText(const Node& n) {
    switch (n.kind) {
        case Node::Kind::String: return n.text;
        case Node::Kind::Integer: return std::to_string(n.integer);
        case Node::Kind::Unsigned: return std::to_string(n.unsignedInteger);
        case Node::Kind::Float: return support::Json(n.number).dump();
        case Node::Kind::Boolean: return n.boolean ? "true" : "false";
        default: wrongKind(n, "a text");
    }
}

// A text property of a chat record: scalars as their JSON text, a one-element array as its element.
std::optional<std::string> readText(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    if (n.kind == Node::Kind::Array && n.items.size() == 1 && n.items[0].kind != Node::Kind::Array &&
        n.items[0].kind != Node::Kind::Object) {
        return readText(n.items[0]);
    }
    return scalarText(n);
}

template <class T, class F>
std::optional<std::vector<T>> readList(const Node& n, F&& readElement) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    if (n.kind != Node::Kind::Array) wrongKind(n, "a list");
    std::vector<T> out;
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) out.push_back(element(i, [&] { return readElement(n.items[i]); }));
    return out;
}

float readFloat(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::numeric_limits<float>::quiet_NaN();
    // Past the float range the value becomes infinite, which the client refuses.
    return static_cast<float>(*readDouble(n));
}

template <class Record, class F>
std::optional<Record> readBody(std::string_view body, F&& readRecord) {
    TreeBuilder builder;
    if (!support::Json::sax_parse(body, &builder, support::Json::input_format_t::json, true)) {
        throw ModelMessageError(builder.error().empty() ? "Invalid JSON" : builder.error());
    }
    if (builder.root().kind == Node::Kind::Null) return std::nullopt;
    return readRecord(builder.root());
}

EmbeddingData readEmbeddingData(const Node& n) {
    EmbeddingData data;
    readOnce(n, "EmbeddingData", {"index", "embedding"}, [&](const std::string& name, const Node& value) {
        if (name == "index") data.index = readInt32(value);
        else data.embedding = readList<float>(value, readFloat);
    });
    return data;
}

RerankResult readRerankResult(const Node& n) {
    if (n.kind != Node::Kind::Object) wrongKind(n, "an object of type RerankResult");
    RerankResult result;
    bool haveIndex = false;
    bool haveScore = false;
    for (const auto& [name, value] : n.members) {
        // The first occurrence wins; repeats are skipped like unknown names.
        if (name == "index" && !haveIndex) {
            result.index = property("RerankResult", name, [&] { return readInt32(value); });
            haveIndex = true;
        } else if (name == "relevance_score" && !haveScore) {
            result.score = property("RerankResult", name, [&] { return readDouble(value); });
            haveScore = true;
        }
        if (haveIndex && haveScore) break;
    }
    return result;
}

ChatMessage readChatMessage(const Node& n) {
    ChatMessage message;
    readOnce(n, "ChatMessage", {"role", "content"}, [&](const std::string& name, const Node& value) {
        (name == "role" ? message.role : message.content) = readText(value);
    });
    return message;
}

ChatChoice readChatChoice(const Node& n) {
    ChatChoice choice;
    readOnce(n, "ChatChoice", {"message"}, [&](const std::string&, const Node& value) {
        if (value.kind != Node::Kind::Null) choice.message = readChatMessage(value);
    });
    return choice;
}

template <class T, class F>
std::optional<T> nullable(const Node& n, F&& read) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    return read(n);
}

}  // namespace

std::optional<TokenizeResponse> TokenizeResponse::read(std::string_view body) {
    return readBody<TokenizeResponse>(body, [](const Node& n) {
        TokenizeResponse response;
        readOnce(n, "TokenizeResponse", {"tokens"}, [&](const std::string&, const Node& value) {
            response.tokens = readList<std::int32_t>(value, [](const Node& e) {
                auto token = readInt32(e);
                if (!token) wrongKind(e, "a 32-bit integer");
                return *token;
            });
        });
        return response;
    });
}

std::optional<EmbeddingResponse> EmbeddingResponse::read(std::string_view body) {
    return readBody<EmbeddingResponse>(body, [](const Node& n) {
        EmbeddingResponse response;
        readOnce(n, "EmbeddingResponse", {"data"}, [&](const std::string&, const Node& value) {
            response.data = readList<std::optional<EmbeddingData>>(
                value, [](const Node& e) { return nullable<EmbeddingData>(e, readEmbeddingData); });
        });
        return response;
    });
}

std::optional<RerankResponse> RerankResponse::read(std::string_view body) {
    return readBody<RerankResponse>(body, [](const Node& n) {
        RerankResponse response;
        readOnce(n, "RerankResponse", {"results"}, [&](const std::string&, const Node& value) {
            response.results = readList<std::optional<RerankResult>>(
                value, [](const Node& e) { return nullable<RerankResult>(e, readRerankResult); });
        });
        return response;
    });
}

std::optional<ChatCompletionResponse> ChatCompletionResponse::read(std::string_view body) {
    return readBody<ChatCompletionResponse>(body, [](const Node& n) {
        ChatCompletionResponse response;
        readOnce(n, "ChatCompletionResponse", {"choices"}, [&](const std::string&, const Node& value) {
            response.choices = readList<std::optional<ChatChoice>>(
                value, [](const Node& e) { return nullable<ChatChoice>(e, readChatChoice); });
        });
        return response;
    });
}

void ChatMessage::writeJson(support::JsonWriter& out) const {
    out.beginObject().field("role", role).field("content", content).endObject();
}

void ChatChoice::writeJson(support::JsonWriter& out) const {
    out.beginObject().key("message");
    if (message) message->writeJson(out);
    else out.null();
    out.endObject();
}

void ChatCompletionResponse::writeJson(support::JsonWriter& out) const {
    out.beginObject().key("choices");
    if (!choices) {
        out.null();
    } else {
        out.beginArray();
        for (const auto& choice : *choices) {
            if (choice) choice->writeJson(out);
            else out.null();
        }
        out.endArray();
    }
    out.endObject();
}

}  // namespace vesk::infra
