// JSON: a small streaming writer that keeps field order and writes doubles the
// way the product shows them (1.0E-4, 0.5, 12.0), and a strict reader that
// refuses duplicate keys. A JsonWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::support {

// Parsed JSON keeps the order of object members.
using Json = nlohmann::ordered_json;

class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON text; refuses syntax errors, trailing content and duplicate
// object keys (the message names the key).
Json parseJsonStrict(std::string_view text);

// The shortest text that reads back as the same double, in Java's
// Double.toString layout: "0.5", "12.0", "1.0E-4", "1.2345E7", "-0.0".
std::string javaDouble(double value);

// Compact JSON writer. Containers are opened and closed explicitly; inside an
// object every value is preceded by key(). The helpers named *IfPresent apply
// the omission rules: absent, empty texts and empty lists are left out.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
    // Every other integer type (sizes, counts), written exactly.
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    JsonWriter& value(T number) {
        if constexpr (std::is_signed_v<T>) return value(static_cast<std::int64_t>(number));
        else return writeUnsigned(static_cast<std::uint64_t>(number));
    }
    JsonWriter& value(double number);  // non-finite values are written as null
    JsonWriter& value(bool flag);
    JsonWriter& value(const Json& json);
    JsonWriter& null();

    // key + value, always written; an absent optional is written as null.
    template <class T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    template <class T>
    JsonWriter& field(std::string_view name, const std::optional<T>& v) {
        key(name);
        return v ? value(*v) : null();
    }
    JsonWriter& fieldIfPresent(std::string_view name, const std::optional<std::string>& v);
    JsonWriter& fieldIfPresent(std::string_view name, std::string_view v);  // skipped when empty
    JsonWriter& fieldIfPresent(std::string_view name, const std::vector<std::string>& v);
    template <class T>
    JsonWriter& fieldIfPresent(std::string_view name, const std::optional<T>& v) {
        if (v) field(name, *v);
        return *this;
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    JsonWriter& writeUnsigned(std::uint64_t number);
    std::string out_;
    std::vector<bool> first_;  // per open container: no element written yet
    bool afterKey_ = false;
};

// Writes `text` as a JSON string literal (quotes and escapes) onto `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace vesk::support
