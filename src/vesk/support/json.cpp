/*
 * Reads JSON through a SAX handler that builds an ordered tree and stops at the first repeated
 * key, and writes JSON by appending to one string. When reading, parseJsonStrict drives the
 * handler, whose callbacks place each value in the innermost open container; a callback that
 * returns false ends the parse and leaves its message behind. When writing, values and keys go
 * through separate(), which settles the comma from one flag per open container and from afterKey_,
 * so a key must come just before its value. Keys and texts share one escaper, and finite doubles
 * go through the Java-style formatter.
 */
#include "vesk/support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::support {
namespace {

// Builds the parsed value like nlohmann's own DOM parser, but refuses a key
// that its object already holds.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
    bool string(string_t& v) { return add(Json(std::move(v))); }
    bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

    // The count is ignored because JSON text does not announce it. The key set opens and closes
    // together with its object, so keys_.back() belongs to the innermost open object, even when
    // arrays lie in between.
    bool start_object(std::size_t) {
        push(Json::object());
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) {
        if (!keys_.back().insert(k).second) {
            error_ = "Duplicate JSON object key: " + k;
            return false;
        }
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        push(Json::array());
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Also receives numbers too large for a double, such as 1e999, not only syntax errors.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    Json& result() { return root_; }
    const std::string& error() const { return error_; }

private:
    // Pointers stay valid: a container is only appended to while it is the
    // innermost open one, and its parent is not touched until it closes.
    Json* place(Json&& v) {
        // Nothing is open, so this is the top-level value.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // The key was just found to be new, so this creates its slot at the end of the object. A
        // nested object may then overwrite pendingKey_, as the slot for the outer key already
        // exists.
        Json& slot = parent[pendingKey_];
        slot = std::move(v);
        return &slot;
    }
    bool add(Json&& v) {
        place(std::move(v));
        return true;
    }
    // The container is placed empty and filled through the pointer afterwards, so its children
    // land in the tree itself and not in a temporary.
    void push(Json&& container) { stack_.push_back(place(std::move(container))); }

    Json root_;
    std::vector<Json*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string pendingKey_;
    std::string error_;
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

Json parseJsonStrict(std::string_view text) {
    StrictBuilder builder;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true);
    // A syntax error and a duplicate key both end here, told apart only by the message.
    if (!ok) throw JsonParseError(builder.error().empty() ? "Invalid JSON" : builder.error());
    return std::move(builder.result());
}

std::string javaDouble(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Zero compares equal to -0.0, so only the sign bit can tell them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    // The longest result, such as -2.2250738585072014e-308, takes 24 characters, so the buffer
    // always suffices.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    // atoi accepts the sign and the leading zero: 1.2345e+07 gives the digits "12345" and exponent
    // 7.
    int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());

    // When one digit suffices, Java still prefers the closest two-digit decimal
    // that reads back as the same double (4.9E-324 rather than 5.0E-324).
    if (digits.size() == 1) {
        char two[64];
        auto r2 = std::to_chars(two, two + sizeof two, value, std::chars_format::scientific, 1);
        double back = 0;
        std::from_chars(two, r2.ptr, back);  // locale-independent, unlike strtod
        if (back == value) {
            std::string_view t(two, static_cast<std::size_t>(r2.ptr - two));
            if (t.front() == '-') t.remove_prefix(1);
            const std::size_t e2 = t.find('e');
            digits = std::string(1, t[0]) + std::string(1, t[2]);
            // The exponent must be read again because it can differ: the shortest form 1e-323
            // becomes 9.9e-324. For 0.5 the second digit is a zero, which the loop below drops
            // again.
            exponent = std::atoi(std::string(t.substr(e2 + 1)).c_str());
            while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        }
    }

    std::string out = negative ? "-" : "";
    // Plain notation covers magnitudes from 0.001 up to, but not including, 10000000; the rest
    // takes the E form.
    if (exponent >= -3 && exponent < 7) {
        if (exponent >= 0) {
            const auto intDigits = static_cast<std::size_t>(exponent) + 1;
            // For 120 the digits are "12" and the exponent is 2, so three integer digits are
            // needed and one zero is added: "120.0". For 12.5 the digits "125" are split after
            // two.
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        } else {
            out += "0.";
            // Exponent -3 puts two zeros after the point, so 0.001 comes out as "0.001".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        out += '.';
        // At least one digit follows the point, so 0.0001 becomes "1.0E-4".
        out += digits.size() > 1 ? digits.substr(1) : "0";
        out += 'E';
        out += std::to_string(exponent);
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            // Copy the run of non-ASCII bytes, replacing what is not UTF-8 so the
            // output stays valid JSON text.
            std::size_t end = pos;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            // All bytes of a multi-byte UTF-8 character are 0x80 or above, so a run never cuts a
            // character in two.
            const std::string_view run = text.substr(pos, end - pos);
            if (isValidUtf8(run)) out.append(run);
            else out += encodeUtf8(decodeUtf8(run));
            pos = end;
            continue;
        }
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHexDigits[byte >> 4]);
                    out.push_back(kHexDigits[byte & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
        }
        ++pos;
    }
    out.push_back('"');
}

// Called once before each key or value. In {"a":1,"b":2} the key "a" clears the first-element
// flag, the 1 only uses up afterKey_, and the key "b" gets the comma. At top level there is no
// flag and nothing is written.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::beginObject() {
    // Has to run before the new flag is pushed, as the comma depends on the enclosing container.
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    if (first_.empty() || afterKey_) throw IllegalState("JSON writer has no open object to close");
    first_.pop_back();
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    if (first_.empty() || afterKey_) throw IllegalState("JSON writer has no open array to close");
    first_.pop_back();
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Without this check separate() would take the second key for the awaited value and leave out
    // the comma.
    if (afterKey_) throw IllegalState("JSON writer expected a value after key");
    separate();
    appendJsonString(out_, name);
    out_.push_back(':');
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    separate();
    appendJsonString(out_, text);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

// Kept apart from the signed overload because values above 2^63-1 do not fit in std::int64_t.
JsonWriter& JsonWriter::writeUnsigned(std::uint64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    // Tested before separate(), because null() calls it too and a second call could add a stray
    // comma.
    if (!std::isfinite(number)) return null();
    separate();
    out_ += javaDouble(number);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

// Calls itself for nested values, so the stack depth grows with the nesting of the JSON value.
JsonWriter& JsonWriter::value(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return null();
        case Json::value_t::boolean: return value(json.get<bool>());
        case Json::value_t::number_integer: return value(json.get<std::int64_t>());
        case Json::value_t::number_unsigned: return writeUnsigned(json.get<std::uint64_t>());
        case Json::value_t::number_float: return value(json.get<double>());
        case Json::value_t::string: return value(std::string_view(json.get_ref<const std::string&>()));
        case Json::value_t::array:
            beginArray();
            for (const auto& element : json) value(element);
            return endArray();
        case Json::value_t::object:
            beginObject();
            for (const auto& [name, element] : json.items()) {
                key(name);
                value(element);
            }
            return endObject();
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    // Reached for binary and discarded values. Nothing of such a value is written, but the
    // containers around it may already be partly in out_.
    throw InvalidArgument("JSON value has no text form");
}

JsonWriter& JsonWriter::fieldIfPresent(std::string_view name, const std::optional<std::string>& v) {
    if (v && !v->empty()) field(name, std::string_view(*v));
    return *this;
}

JsonWriter& JsonWriter::fieldIfPresent(std::string_view name, std::string_view v) {
    if (!v.empty()) field(name, v);
    return *this;
}

JsonWriter& JsonWriter::fieldIfPresent(std::string_view name, const std::vector<std::string>& v) {
    // Decided before key() is called, since a key once written must be followed by a value.
    if (v.empty()) return *this;
    key(name);
    beginArray();
    for (const auto& item : v) value(std::string_view(item));
    return endArray();
}

}  // namespace vesk::support
