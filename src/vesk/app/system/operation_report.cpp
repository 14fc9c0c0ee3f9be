/*
 * Builds operation and sync reports, prints them as text, and converts them to and from JSON. A
 * SyncReport leaves the JSON form, string form and hash of each phase to OperationReport and adds
 * only the list around them. Parsing checks types and ranges before it constructs a report, so bad
 * input throws and leaves no partial result. Equality ignores the order of counts but not the
 * order of phases, and the two hashes follow the same rule.
 */
#include "vesk/app/system/operation_report.hpp"

#include <algorithm>
#include <limits>

#include "vesk/app/common/display_format.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using support::Json;
using support::JsonParseError;

// The result depends on the order of the arguments, so chained calls tell a sequence from its
// reverse in general. Arithmetic wraps, which is well defined for size_t.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Absent and empty text compare unequal, so absent text gets a fixed value instead of the hash of
// "".
std::size_t hashOf(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) : 0x51ed270b27d3cafeULL;
}

// A missing member and an explicit null both give nullopt; any other value that is not a string
// throws.
std::optional<std::string> optionalString(const Json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) throw JsonParseError(std::string("Property ") + name + " must be a string");
    return member->get<std::string>();
}

// Returns the reference it was given, not a copy, so the result is valid only as long as the
// caller's value.
const Json& requireObject(const Json& json, const char* type) {
    if (!json.is_object()) throw JsonParseError(std::string(type) + " must be a JSON object");
    return json;
}

// Adds no quotes: present text is returned as it is, and absent text as the word null.
std::string quotedOrNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

}  // namespace

// Goes through put, so a repeated name keeps its first place and its last value: {a,1}, {b,2},
// {a,3} becomes a=3, b=2.
OperationReport::Counts::Counts(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) put(entry.first, entry.second);
}

// The search before appending keeps names unique, which operator== relies on. It is linear, so the
// cost of a put grows with the number of counts.
void OperationReport::Counts::put(std::string name, std::int32_t value) {
    for (Entry& entry : entries_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(std::move(name), value);
}

// A name that is not there gives nullopt, which differs from a stored 0.
std::optional<std::int32_t> OperationReport::Counts::get(std::string_view name) const {
    for (const Entry& entry : entries_) {
        if (entry.first == name) return entry.second;
    }
    return std::nullopt;
}

bool OperationReport::Counts::operator==(const Counts& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    // With equal sizes and unique names, finding each entry in the other is enough: a=1, b=2
    // equals b=2, a=1. A missing name gives nullopt, which equals no value.
    return std::all_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return other.get(entry.first) == entry.second; });
}

OperationReport::OperationReport(std::optional<std::string> action, std::optional<std::string> message, Counts counts)
    : action_(std::move(action)), message_(std::move(message)), counts_(std::move(counts)) {}

// Works on a copy and leaves this report unchanged. "Done." becomes "Done in <duration>.",
// "Done.." keeps one of its dots before " in", and an empty message becomes " in <duration>.".
// Applying it to its own result adds a second duration.
OperationReport OperationReport::withDuration(std::int64_t durationMs) const {
    if (!message_) throw support::MissingValue("message");
    std::string text = *message_;
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += " in " + DisplayFormat::duration(durationMs) + ".";
    return OperationReport(action_, std::move(text), counts_);
}

void OperationReport::render(OutputFormat format, TextWriter& out) const {
    // Checked before anything is written, so a refused format leaves the output untouched.
    if (format != OutputFormat::text) throw support::InvalidArgument(kSystemTextOnlyMessage);
    // An absent message still writes an empty line.
    out.line(message_.value_or(""));
}

void OperationReport::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    writeJsonMembers(json);
    json.endObject();
}

// Opens and closes only the nested counts object, so a caller can put further members next to
// these three.
void OperationReport::writeJsonMembers(support::JsonWriter& json) const {
    json.field("action", action_);
    json.field("message", message_);
    json.key("counts").beginObject();
    // Widening to 64 bits loses nothing, and the counts are written in the order they were first
    // put.
    for (const auto& [name, value] : counts_) json.field(name, static_cast<std::int64_t>(value));
    json.endObject();
}

OperationReport OperationReport::fromJson(const Json& json) {
    const Json& object = requireObject(json, "OperationReport");
    const auto counts = object.find("counts");
    // Counts are checked before action and message, so when several members are wrong the error
    // names counts.
    if (counts == object.end() || counts->is_null()) throw JsonParseError("OperationReport requires counts");
    if (!counts->is_object()) throw JsonParseError("Property counts must be an object");
    Counts parsed;
    for (const auto& [name, value] : counts->items()) {
        // A number with a fraction part, such as 1.0, is held as floating point and is refused
        // too.
        if (!value.is_number_integer()) throw JsonParseError("Count " + name + " must be an integer");
        constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
        // Unsigned values are compared as unsigned: 18446744073709551615 read as int64_t would
        // become -1 and pass. 2147483647 and -2147483648 are accepted, 2147483648 is not.
        const bool inRange = value.is_number_unsigned()
                                 ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(highest)
                                 : value.get<std::int64_t>() >= lowest && value.get<std::int64_t>() <= highest;
        if (!inRange) throw JsonParseError("Count " + name + " is out of range");
        parsed.put(name, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }
    return OperationReport(optionalString(object, "action"), optionalString(object, "message"), std::move(parsed));
}

OperationReport OperationReport::parseJson(std::string_view text) { return fromJson(support::parseJsonStrict(text)); }

std::string OperationReport::toString() const {
    std::string counts;
    for (const auto& [name, value] : counts_) {
        // The separator goes before each entry but the first, giving for example "added=2,
        // removed=0".
        counts += (counts.empty() ? "" : ", ") + name + "=" + std::to_string(value);
    }
    return "OperationReport[action=" + quotedOrNull(action_) + ", message=" + quotedOrNull(message_) + ", counts={" +
           counts + "}]";
}

std::size_t OperationReport::hash() const {
    // Counts equal in any order, so their part of the hash must not depend on it.
    std::size_t countsHash = 0;
    for (const auto& [name, value] : counts_) {
        // Name and value are mixed before the sum, so a=1, b=2 and a=2, b=1 normally hash apart.
        // The sum may wrap without harm.
        countsHash += combine(std::hash<std::string>{}(name), std::hash<std::int32_t>{}(value));
    }
    return combine(combine(hashOf(action_), hashOf(message_)), countsHash);
}

bool OperationReport::operator==(const OperationReport& other) const {
    return action_ == other.action_ && message_ == other.message_ && counts_ == other.counts_;
}

SyncReport::SyncReport(std::vector<OperationReport> phases) : phases_(std::move(phases)) {}

void SyncReport::render(OutputFormat format, TextWriter& out) const {
    if (format != OutputFormat::text) throw support::InvalidArgument(kSystemTextOnlyMessage);
    for (std::size_t i = 0; i < phases_.size(); ++i) {
        // Two phases give message, empty line, message; a report without phases writes nothing.
        if (i > 0) out.line("");
        out.line(phases_[i].message().value_or(""));
    }
}

void SyncReport::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    writeJsonMembers(json);
    json.endObject();
}

void SyncReport::writeJsonMembers(support::JsonWriter& json) const {
    json.key("phases").beginArray();
    for (const OperationReport& phase : phases_) phase.writeJson(json);
    json.endArray();
}

SyncReport SyncReport::fromJson(const Json& json) {
    const Json& object = requireObject(json, "SyncReport");
    const auto phases = object.find("phases");
    if (phases == object.end() || phases->is_null()) throw JsonParseError("SyncReport requires phases");
    if (!phases->is_array()) throw JsonParseError("Property phases must be an array");
    std::vector<OperationReport> parsed;
    for (const Json& phase : *phases) {
        // Null gets an error of its own here; other elements that are not objects are refused by
        // OperationReport::fromJson. The first bad phase ends the parse.
        if (phase.is_null()) throw JsonParseError("SyncReport phases must not hold null");
        parsed.push_back(OperationReport::fromJson(phase));
    }
    return SyncReport(std::move(parsed));
}

SyncReport SyncReport::parseJson(std::string_view text) { return fromJson(support::parseJsonStrict(text)); }

std::string SyncReport::toString() const {
    std::string text = "SyncReport[phases=[";
    for (std::size_t i = 0; i < phases_.size(); ++i) text += (i > 0 ? ", " : "") + phases_[i].toString();
    return text + "]]";
}

std::size_t SyncReport::hash() const {
    // Starts from the number of phases, so an empty report hashes to 0. Each phase is then mixed
    // in by position, in line with the ordered comparison.
    std::size_t seed = phases_.size();
    for (const OperationReport& phase : phases_) seed = combine(seed, phase.hash());
    return seed;
}

}  // namespace vesk::app
