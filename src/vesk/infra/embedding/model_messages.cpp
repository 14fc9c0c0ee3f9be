// Readers and writers of the model-server answers. Answers are read in one pass
// straight from the body text, without building a tree first: an embeddings
// answer holds thousands of numbers, and the client's cost per request must
// stay close to that of the HTTP exchange. Each record decides what a repeated
// key means (refused by the dedicated readers, first one wins for a rerank
// result); unknown values are checked for syntax and skipped.
#include "vesk/infra/embedding/model_messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

enum class Kind { Null, Boolean, Number, String, Array, Object };

std::string_view describe(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "a value";
}

// A number token: its text, whether it has neither fraction nor exponent, and
// its value when the fast conversion applies.
struct NumberToken {
    std::string_view text;
    bool integral = true;
    bool negative = false;
    std::uint64_t mantissa = 0;  // the first 19 significant digits
    int significant = 0;         // how many significant digits the text has
    int exponent = 0;            // value = mantissa * 10^exponent when significant <= 19
};

// Most numbers have at most 15 significant digits and a small exponent: then the
// mantissa and the power of ten are exact doubles and one multiplication or
// division gives the correctly rounded double. A float needs less: up to 19
// digits (embedding values are floats printed as doubles, 17 digits) a product
// close to the text rounds to the right float. Others take the library's path.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kInversePowersOfTen[] = {1e-0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                          1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                          1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// The correctly rounded double of the token, when the fast conversion applies.
bool exactDouble(const NumberToken& t, double& value) {
    if (t.significant > 15 || t.exponent < -22 || t.exponent > 22) return false;
    const double m = static_cast<double>(t.mantissa);
    const double v = t.exponent < 0 ? m / kPowersOfTen[-t.exponent] : m * kPowersOfTen[t.exponent];
    value = t.negative ? -v : v;
    return true;
}

// The float nearest the token through a double a few units in its last place
// from the text: that changes the float only for texts within a double's
// precision of a float halfway point, which no float printer writes.
bool closeFloat(const NumberToken& t, float& value) {
    if (t.mantissa == 0 && t.significant == 0) {
        value = t.negative ? -0.0f : 0.0f;
        return true;
    }
    if (t.significant > 19 || t.exponent < -22 || t.exponent > 22) return false;
    const double m = static_cast<double>(t.mantissa);
    const double v = t.exponent < 0 ? m * kInversePowersOfTen[-t.exponent] : m * kPowersOfTen[t.exponent];
    value = static_cast<float>(t.negative ? -v : v);
    return true;
}

float slowFloat(std::string_view text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Past the float range the value becomes infinite, which the client refuses.
    if (error == std::errc::result_out_of_range) return std::strtof(std::string(text).c_str(), nullptr);
    return value;
}

// A pull reader over one JSON text. Syntax errors throw ModelMessageError with the offset.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Kind peek() {
        skipSpace();
        if (i_ >= s_.size()) syntax("unexpected end of input");
        switch (s_[i_]) {
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't':
            case 'f': return Kind::Boolean;
            case 'n': return Kind::Null;
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return Kind::Number;
                syntax(std::string("unexpected character '") + s_[i_] + "'");
        }
    }

    void readNull() { literal("null"); }
    bool readBoolean() {
        skipSpace();
        if (s_.substr(i_, 4) == "true") {
            i_ += 4;
            return true;
        }
        literal("false");
        return false;
    }

    // Scans one number by the JSON grammar and converts it on the way when it can.
    NumberToken readNumber() {
        skipSpace();
        const std::size_t start = i_;
        NumberToken token;
        const bool negative = i_ < s_.size() && s_[i_] == '-';
        if (negative) ++i_;
        std::uint64_t mantissa = 0;
        int significant = 0;
        int exponent = 0;
        const auto digit = [&](char c) {
            if (mantissa != 0 || c != '0') ++significant;
            if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        };
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') digit(s_[i_++]);
        } else {
            syntax("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            token.integral = false;
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') syntax("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                digit(s_[i_++]);
                --exponent;
            }
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            token.integral = false;
            bool negativeExponent = false;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) negativeExponent = s_[i_++] == '-';
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') syntax("invalid number");
            int e = 0;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                if (e < 100000) e = e * 10 + (s_[i_] - '0');
                ++i_;
            }
            exponent += negativeExponent ? -e : e;
        }
        token.text = s_.substr(start, i_ - start);
        token.negative = negative;
        token.mantissa = mantissa;
        token.significant = significant;
        token.exponent = exponent;
        return token;
    }

    std::string readString() {
        skipSpace();
        expect('"');
        std::string out;
        while (true) {
            const std::size_t start = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            out.append(s_.substr(start, i_ - start));
            if (i_ >= s_.size()) syntax("unterminated string");
            const char c = s_[i_++];
            if (c == '"') break;
            if (c != '\\') syntax("control character in string");
            escape(out);
        }
        if (!support::isValidUtf8(out)) syntax("string is not valid UTF-8");
        return out;
    }

    // Calls onMember(name) for each member; it must consume the value.
    template <class F>
    void readObject(F&& onMember) {
        enter();
        expect('{');
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            leave();
            return;
        }
        while (true) {
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != '"') syntax("expected a property name");
            const std::string name = readString();
            skipSpace();
            expect(':');
            onMember(name);
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            expect('}');
            break;
        }
        leave();
    }

    // Calls onElement(position) for each element; it must consume the element.
    template <class F>
    void readArray(F&& onElement) {
        enter();
        expect('[');
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            leave();
            return;
        }
        for (std::size_t position = 0;; ++position) {
            onElement(position);
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            expect(']');
            break;
        }
        leave();
    }

    // The elements of an array of numbers (null reads as NaN) into `out`: the hot path of an
    // embeddings answer, so one scan per number and no per-element dispatch.
    void readFloats(std::vector<float>& out) {
        enter();
        expect('[');
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            leave();
            return;
        }
        while (true) {
            skipSpace();
            const char c = i_ < s_.size() ? s_[i_] : '\0';
            if (c == '-' || (c >= '0' && c <= '9')) {
                const NumberToken token = readNumber();
                float value = 0;
                out.push_back(closeFloat(token, value) ? value : slowFloat(token.text));
            } else if (c == 'n') {
                readNull();
                out.push_back(std::numeric_limits<float>::quiet_NaN());
            } else {
                const Kind kind = peek();
                throw ModelMessageError("element [" + std::to_string(out.size()) + "]: Cannot read " +
                                        std::string(describe(kind)) + " as a number");
            }
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            expect(']');
            break;
        }
        leave();
    }

    void skipValue() {
        switch (peek()) {
            case Kind::Null: readNull(); break;
            case Kind::Boolean: readBoolean(); break;
            case Kind::Number: readNumber(); break;
            case Kind::String: skipString(); break;
            case Kind::Array: readArray([this](std::size_t) { skipValue(); }); break;
            case Kind::Object: readObject([this](const std::string&) { skipValue(); }); break;
        }
    }

    void end() {
        skipSpace();
        if (i_ != s_.size()) syntax("unexpected content after the value");
    }

private:
    [[noreturn]] void syntax(const std::string& what) const {
        throw ModelMessageError("Invalid JSON at offset " + std::to_string(i_) + ": " + what);
    }
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    void expect(char c) {
        if (i_ >= s_.size() || s_[i_] != c) syntax(std::string("expected '") + c + "'");
        ++i_;
    }
    void literal(std::string_view word) {
        skipSpace();
        if (s_.substr(i_, word.size()) != word) syntax("invalid literal");
        i_ += word.size();
    }
    // Deep nesting would exhaust the stack; no answer of the model server nests like this.
    void enter() {
        if (++depth_ > 256) syntax("nesting too deep");
    }
    void leave() { --depth_; }

    void skipString() {
        skipSpace();
        expect('"');
        while (i_ < s_.size() && s_[i_] != '"') {
            if (static_cast<unsigned char>(s_[i_]) < 0x20) syntax("control character in string");
            if (s_[i_] == '\\') {
                std::string ignored;
                ++i_;
                escape(ignored);
            } else {
                ++i_;
            }
        }
        expect('"');
    }

    unsigned hex4() {
        if (i_ + 4 > s_.size()) syntax("invalid \\u escape");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else syntax("invalid \\u escape");
        }
        return value;
    }

    void escape(std::string& out) {
        if (i_ >= s_.size()) syntax("unterminated string");
        const char c = s_[i_++];
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': {
                char32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                    const std::size_t mark = i_;
                    i_ += 2;
                    const unsigned low = hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        i_ = mark;
                    }
                }
                // An unpaired surrogate cannot be UTF-8; it becomes U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                support::appendUtf8(out, cp);
                return;
            }
            default: syntax("invalid escape");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

[[noreturn]] void wrongKind(Kind kind, std::string_view expected) {
    throw ModelMessageError("Cannot read " + std::string(describe(kind)) + " as " + std::string(expected));
}

// Runs `read` for the property `name` of `type`, adding both to a failure's path.
template <class F>
void property(std::string_view type, std::string_view name, F&& read) {
    try {
        read();
    } catch (const ModelMessageError& e) {
        throw ModelMessageError("Error processing property [" + std::string(name) + "] of type [" + std::string(type) +
                                "]: " + e.what());
    }
}

template <class F>
void element(std::size_t position, F&& read) {
    try {
        read();
    } catch (const ModelMessageError& e) {
        throw ModelMessageError("element [" + std::to_string(position) + "]: " + e.what());
    }
}

// Reads an object record whose known names may each occur once; unknown names are skipped whole.
template <class F>
void readOnce(Reader& r, std::string_view type, std::initializer_list<std::string_view> known, F&& onKnown) {
    const Kind kind = r.peek();
    if (kind != Kind::Object) wrongKind(kind, "an object of type " + std::string(type));
    std::uint32_t seen = 0;
    r.readObject([&](const std::string& name) {
        std::uint32_t bit = 1;
        std::size_t slot = 0;
        for (std::string_view k : known) {
            if (k == name) break;
            bit <<= 1;
            ++slot;
        }
        if (slot == known.size()) return r.skipValue();
        if (seen & bit) {
            throw ModelMessageError("Duplicate property [" + name + "] encountered during deserialization of type: " +
                                    std::string(type));
        }
        seen |= bit;
        property(type, name, [&] { onKnown(slot); });
    });
}

double toDouble(const NumberToken& token) {
    double value = 0;
    if (exactDouble(token, value)) return value;
    const auto [end, error] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
    if (error == std::errc::result_out_of_range) return std::strtod(std::string(token.text).c_str(), nullptr);
    return value;
}

float toFloat(const NumberToken& token) {
    float value = 0;
    return closeFloat(token, value) ? value : slowFloat(token.text);
}

std::optional<std::int32_t> readInt32(Reader& r) {
    const Kind kind = r.peek();
    if (kind == Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (kind != Kind::Number) wrongKind(kind, "a 32-bit integer");
    const NumberToken token = r.readNumber();
    if (token.integral) {
        std::int32_t value = 0;
        const auto [end, error] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
        if (error == std::errc()) return value;
    } else {
        const double value = toDouble(token);
        if (std::isfinite(value) && std::trunc(value) == value && value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(value);
        }
    }
    throw ModelMessageError("Number " + std::string(token.text) + " is not a 32-bit integer");
}

std::optional<double> readDouble(Reader& r) {
    const Kind kind = r.peek();
    if (kind == Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (kind != Kind::Number) wrongKind(kind, "a number");
    return toDouble(r.readNumber());
}

// A chat text: a string, a number or boolean as its JSON text, or a one-element array of one.
std::optional<std::string> readText(Reader& r, bool insideArray = false) {
    const Kind kind = r.peek();
    switch (kind) {
        case Kind::Null:
            if (insideArray) break;
            r.readNull();
            return std::nullopt;
        case Kind::String: return r.readString();
        case Kind::Number: return std::string(r.readNumber().text);
        case Kind::Boolean: return r.readBoolean() ? "true" : "false";
        case Kind::Array:
            if (insideArray) break;
            {
                std::optional<std::string> value;
                std::size_t count = 0;
                r.readArray([&](std::size_t) {
                    if (++count > 1) throw ModelMessageError("Cannot read an array of several values as a text");
                    value = readText(r, true);
                });
                if (count == 0) wrongKind(Kind::Array, "a text");
                return value;
            }
        case Kind::Object: break;
    }
    wrongKind(kind, "a text");
}

template <class T, class F>
std::optional<std::vector<T>> readList(Reader& r, F&& readElement) {
    const Kind kind = r.peek();
    if (kind == Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (kind != Kind::Array) wrongKind(kind, "a list");
    std::vector<T> out;
    r.readArray([&](std::size_t position) { element(position, [&] { out.push_back(readElement(r)); }); });
    return out;
}

float readFloat(Reader& r) {
    const Kind kind = r.peek();
    if (kind == Kind::Null) {
        r.readNull();
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (kind != Kind::Number) wrongKind(kind, "a number");
    return toFloat(r.readNumber());
}

template <class T, class F>
std::optional<T> nullable(Reader& r, F&& read) {
    if (r.peek() == Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    return read(r);
}

template <class Record, class F>
std::optional<Record> readBody(std::string_view body, F&& readRecord) {
    Reader r(body);
    std::optional<Record> record;
    if (r.peek() == Kind::Null) {
        r.readNull();
    } else {
        record = readRecord(r);
    }
    r.end();
    return record;
}

EmbeddingData readEmbeddingData(Reader& r) {
    EmbeddingData data;
    readOnce(r, "EmbeddingData", {"index", "embedding"}, [&](std::size_t slot) {
        if (slot == 0) {
            data.index = readInt32(r);
            return;
        }
        // The vector is most of the answer: read in one tight loop.
        if (r.peek() == Kind::Array) {
            std::vector<float> values;
            values.reserve(1024);
            r.readFloats(values);
            data.embedding = std::move(values);
        } else {
            data.embedding = readList<float>(r, readFloat);
        }
    });
    return data;
}

RerankResult readRerankResult(Reader& r) {
    const Kind kind = r.peek();
    if (kind != Kind::Object) wrongKind(kind, "an object of type RerankResult");
    RerankResult result;
    bool haveIndex = false;
    bool haveScore = false;
    r.readObject([&](const std::string& name) {
        // The first occurrence wins; repeats, unknown names and anything after both are skipped.
        if (name == "index" && !haveIndex) {
            property("RerankResult", name, [&] { result.index = readInt32(r); });
            haveIndex = true;
        } else if (name == "relevance_score" && !haveScore) {
            property("RerankResult", name, [&] { result.score = readDouble(r); });
            haveScore = true;
        } else {
            r.skipValue();
        }
    });
    return result;
}

ChatMessage readChatMessage(Reader& r) {
    ChatMessage message;
    readOnce(r, "ChatMessage", {"role", "content"},
             [&](std::size_t slot) { (slot == 0 ? message.role : message.content) = readText(r); });
    return message;
}

ChatChoice readChatChoice(Reader& r) {
    ChatChoice choice;
    readOnce(r, "ChatChoice", {"message"}, [&](std::size_t) { choice.message = nullable<ChatMessage>(r, readChatMessage); });
    return choice;
}

// A response whose one known key, `key`, holds a list of items that may each be null.
template <class Response, class Item>
std::optional<Response> readListResponse(std::string_view body, std::string_view type, std::string_view key,
                                         std::optional<std::vector<std::optional<Item>>> Response::*list,
                                         Item (*readItem)(Reader&)) {
    return readBody<Response>(body, [&](Reader& r) {
        Response response;
        readOnce(r, type, {key}, [&](std::size_t) {
            response.*list = readList<std::optional<Item>>(r, [&](Reader& e) { return nullable<Item>(e, readItem); });
        });
        return response;
    });
}

}  // namespace

std::optional<TokenizeResponse> TokenizeResponse::read(std::string_view body) {
    return readBody<TokenizeResponse>(body, [](Reader& r) {
        TokenizeResponse response;
        readOnce(r, "TokenizeResponse", {"tokens"}, [&](std::size_t) {
            response.tokens = readList<std::int32_t>(r, [](Reader& e) {
                const Kind kind = e.peek();
                if (kind != Kind::Number) wrongKind(kind, "a 32-bit integer");
                return *readInt32(e);
            });
        });
        return response;
    });
}

std::optional<EmbeddingResponse> EmbeddingResponse::read(std::string_view body) {
    return readListResponse(body, "EmbeddingResponse", "data", &EmbeddingResponse::data, readEmbeddingData);
}

std::optional<RerankResponse> RerankResponse::read(std::string_view body) {
    return readListResponse(body, "RerankResponse", "results", &RerankResponse::results, readRerankResult);
}

std::optional<ChatCompletionResponse> ChatCompletionResponse::read(std::string_view body) {
    return readListResponse(body, "ChatCompletionResponse", "choices", &ChatCompletionResponse::choices,
                            readChatChoice);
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
