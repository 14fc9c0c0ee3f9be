// OperationReport: the outcome of one maintenance operation (action, summary
// message, named counts in insertion order) and SyncReport, the phase reports
// of one sync. Both render as text only and have a JSON form that always
// writes every member. Immutable values; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/app/common/renderable.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {

inline constexpr const char* kSystemTextOnlyMessage = "System results support only text output.";

class OperationReport final : public Renderable {
public:
    // Named 32-bit counts that keep the order in which they were first put;
    // equal when they hold the same entries, in whatever order.
    class Counts {
    public:
        using Entry = std::pair<std::string, std::int32_t>;

        Counts() = default;
        Counts(std::initializer_list<Entry> entries);

        // Replaces the value in place when the name is present, else appends.
        void put(std::string name, std::int32_t value);
        std::optional<std::int32_t> get(std::string_view name) const;

        std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
        std::vector<Entry>::const_iterator end() const { return entries_.end(); }
        std::size_t size() const { return entries_.size(); }
        bool empty() const { return entries_.empty(); }

        bool operator==(const Counts& other) const;

    private:
        std::vector<Entry> entries_;
    };

    // Keeps a copy of `counts`; action and message are not checked.
    OperationReport(std::optional<std::string> action, std::optional<std::string> message, Counts counts);

    const std::optional<std::string>& action() const { return action_; }
    const std::optional<std::string>& message() const { return message_; }
    const Counts& counts() const { return counts_; }

    // The message without one final "." and with " in <duration>." added; a
    // report without a message is a missing-value error "message".
    OperationReport withDuration(std::int64_t durationMs) const;

    // Text: the message and a line end. Every other format: InvalidArgument
    // "System results support only text output.", nothing written.
    void render(OutputFormat format, TextWriter& out) const override;

    // {"action":…,"message":…,"counts":{…}}, absent values as null.
    void writeJson(support::JsonWriter& json) const override;
    // The three members into an object the caller has opened.
    void writeJsonMembers(support::JsonWriter& json) const;
    // Members in any order, unknown ones skipped; a missing or null "counts",
    // a value of the wrong type or a repeated member (parseJson) throws
    // support::JsonParseError.
    static OperationReport fromJson(const support::Json& json);
    static OperationReport parseJson(std::string_view text);

    std::string toString() const;
    std::size_t hash() const;
    bool operator==(const OperationReport& other) const;

private:
    std::optional<std::string> action_;
    std::optional<std::string> message_;
    Counts counts_;
};

class SyncReport final : public Renderable {
public:
    // The phase reports in phase order: pull, scan, extract, embed, clean.
    explicit SyncReport(std::vector<OperationReport> phases);

    const std::vector<OperationReport>& phases() const { return phases_; }

    // Text: the phase messages, each on its own line, one empty line between phases.
    void render(OutputFormat format, TextWriter& out) const override;
    // {"phases":[…]}.
    void writeJson(support::JsonWriter& json) const override;
    void writeJsonMembers(support::JsonWriter& json) const;
    // A missing or null "phases" or a null element throws support::JsonParseError.
    static SyncReport fromJson(const support::Json& json);
    static SyncReport parseJson(std::string_view text);

    std::string toString() const;
    std::size_t hash() const;
    bool operator==(const SyncReport& other) const { return phases_ == other.phases_; }

private:
    std::vector<OperationReport> phases_;
};

}  // namespace vesk::app

template <>
struct std::hash<vesk::app::OperationReport> {
    std::size_t operator()(const vesk::app::OperationReport& report) const noexcept { return report.hash(); }
};

template <>
struct std::hash<vesk::app::SyncReport> {
    std::size_t operator()(const vesk::app::SyncReport& report) const noexcept { return report.hash(); }
};
