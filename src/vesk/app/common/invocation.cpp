/*
 * Carries the output of one command run: emit renders the result to out_, while progress reports
 * go to err_. ansi_ picks between one progress line redrawn in place and separate lines limited by
 * the clock. Both modes use lastCounted_ to tell whether an event continues the same work, and
 * openLineLength_ is -1 while no redrawn line is open. emit closes an open progress line before it
 * renders, and captured reads back what the in-memory writers collected.
 */
#include "vesk/app/common/invocation.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "vesk/app/common/display_format.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

constexpr std::int64_t kPlainProgressIntervalNanos = 1'000'000'000;
constexpr int kBarCells = 30;

std::int64_t steadyNanos() {
    // The steady clock does not jump when the system time is set, so the progress interval stays
    // true.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Producers always give a counted event its total and unit; an event without
// them is drawn as one of unknown total, without a unit name.
std::int64_t completedOf(const ProgressEvent& event) { return event.completed.value_or(0); }
std::int64_t totalOf(const ProgressEvent& event) { return event.total.value_or(-1); }

// An unknown total is -1 and so is never final, while a total of 0 is already reached by a count
// of 0.
bool isFinal(const ProgressEvent& event) { return totalOf(event) >= 0 && completedOf(event) >= totalOf(event); }

std::string measure(const ProgressEvent& event) {
    auto completed = completedOf(event);
    auto total = totalOf(event);
    if (event.unit == ProgressEvent::WorkUnit::BYTES) {
        if (total >= 1) return DisplayFormat::bytes(completed) + " / " + DisplayFormat::bytes(total);
        return DisplayFormat::bytes(completed);
    }
    std::string text = std::to_string(completed);
    if (total >= 1) text += " / " + std::to_string(total);
    if (event.unit) {
        text += ' ';
        text += ProgressEvent::unitName(*event.unit);
    }
    return text;
}

double fraction(const ProgressEvent& event) {
    auto total = totalOf(event);
    if (total < 1) return 0.0;
    double value = static_cast<double>(completedOf(event)) / static_cast<double>(total);
    // The count may run past the total; the cap keeps the percentage at 100 and the bar within its
    // cells.
    return value >= 1.0 ? 1.0 : value;
}

int percent(const ProgressEvent& event) {
    double value = fraction(event) * 100.0;
    if (std::isnan(value)) return 0;
    // Truncates instead of rounding, so 199 of 200 shows 99 and not 100.
    return static_cast<int>(value);
}

std::string progressBar(double fractionDone) {
    int filled = static_cast<int>(fractionDone * kBarCells);
    // The full bar is handled apart because the head ">" takes a cell of its own: half done is 15
    // "=", the head and 14 spaces, but with 30 filled the space count would be -1 and convert to a
    // huge size.
    if (filled >= kBarCells) return "[" + std::string(kBarCells, '=') + "]";
    return "[" + std::string(static_cast<std::size_t>(filled), '=') + ">" +
           std::string(static_cast<std::size_t>(kBarCells - 1 - filled), ' ') + "]";
}

std::string progressLine(const ProgressEvent& event) {
    std::string line = "  " + event.message + "  ";
    if (totalOf(event) < 1) return line + measure(event);
    char percentField[8];
    // The width of three keeps the text after the percentage from shifting as it grows from 9 to
    // 10 to 100.
    std::snprintf(percentField, sizeof percentField, "%3d%%", percent(event));
    return line + progressBar(fraction(event)) + "  " + percentField + "  " + measure(event);
}

bool countsFiles(const ProgressEvent& event) {
    return event.unit == ProgressEvent::WorkUnit::FILES && totalOf(event) >= 1;
}

std::string filesLine(const ProgressEvent& event) {
    return event.message + ": " + std::to_string(completedOf(event)) + "/" + std::to_string(totalOf(event));
}

std::string plainProgressLine(const ProgressEvent& event) {
    if (countsFiles(event)) return filesLine(event);
    std::string line = event.message + ": " + measure(event);
    if (totalOf(event) >= 1) line += " (" + std::to_string(percent(event)) + "%)";
    return line;
}

// Hands the text on with its control characters made visible.
class ControlEscapingWriter final : public TextWriter {
public:
    explicit ControlEscapingWriter(TextWriter& target) : target_(target) {}
    void write(std::string_view text) override { target_.write(support::escapeControlCharacters(text)); }
    void flush() override { target_.flush(); }

private:
    TextWriter& target_;
};

// Hands the text on in pieces of a few pages: a result written line by line
// would cost a system call per line, most of a short command's own time.
class BatchingWriter final : public TextWriter {
public:
    explicit BatchingWriter(TextWriter& target) : target_(target) {}
    void write(std::string_view text) override {
        pending_.append(text);
        // Tested after the append, so a single write is never split and a batch may exceed the
        // limit.
        if (pending_.size() >= kBatchBytes) handOver();
    }
    void flush() override {
        // Smaller amounts wait in pending_ until this call. No destructor hands them over, so the
        // owner has to flush on each way out, as emit does on success and on failure.
        handOver();
        target_.flush();
    }

private:
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    void handOver() {
        if (pending_.empty()) return;
        target_.write(pending_);
        pending_.clear();
    }

    TextWriter& target_;
    std::string pending_;
};

}  // namespace

std::unique_ptr<Invocation> Invocation::cli(bool ansi) {
    auto invocation = std::make_unique<Invocation>(streamWriter(stdout), streamWriter(stderr), ansi, false);
    // This depends on standard output alone, whereas ansi governs the progress line on standard
    // error; results can go to a file while progress is still redrawn.
    invocation->escapeControlCharactersInResults(::isatty(STDOUT_FILENO) == 1);
    return invocation;
}

std::unique_ptr<Invocation> Invocation::captured() {
    return std::make_unique<Invocation>(std::make_unique<BufferWriter>(), std::make_unique<BufferWriter>(), false,
                                        true);
}

Invocation::Invocation(std::unique_ptr<TextWriter> out, std::unique_ptr<TextWriter> err, bool ansi,
                       bool capturedMode, Clock clock)
    : out_(std::move(out)),
      err_(std::move(err)),
      ansi_(ansi && !capturedMode),
      captured_(capturedMode),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)) {
    // The members are tested, not the parameters, which are null after the moves above.
    if (!out_) throw support::MissingValue("out");
    if (!err_) throw support::MissingValue("err");
}

std::string Invocation::captured(std::string_view stream) {
    if (!captured_) throw support::IllegalState(std::string(stream) + " is not captured for CLI invocations");
    TextWriter* writer = nullptr;
    if (stream == "stdout") {
        writer = out_.get();
    } else if (stream == "stderr") {
        writer = err_.get();
    } else {
        throw support::InvalidArgument("Unknown stream: " + std::string(stream));
    }
    writer->flush();
    // Captured mode does not guarantee a BufferWriter, since the public constructor accepts any
    // writers along with it.
    auto* buffer = dynamic_cast<BufferWriter*>(writer);
    if (!buffer) throw support::IllegalState(std::string(stream) + " is not captured in a buffer");
    return buffer->text();
}

void Invocation::emit(std::shared_ptr<const Renderable> result, OutputFormat format) {
    finishProgress();
    if (!result) throw support::MissingValue("result");
    BatchingWriter batched(*out_);
    try {
        if (escapeResults_) {
            // Text passes from render through escaping into the batch and then to out_, so it is
            // escaped before it is gathered.
            ControlEscapingWriter escaping(batched);
            result->render(format, escaping);
        } else {
            result->render(format, batched);
        }
    } catch (...) {
        batched.flush();  // what was rendered before the failure still reaches the output
        throw;
    }
    batched.flush();
    // Stored only after rendering and flushing succeed; if either throws, result_ keeps its
    // previous value.
    result_ = std::move(result);
}

bool Invocation::sameProgress(const ProgressEvent& event) const {
    // The counts are left out of the comparison because they change while the same work goes on.
    return lastCounted_ && lastCounted_->message == event.message && lastCounted_->unit == event.unit;
}

void Invocation::progress(const ProgressEvent& event) {
    if (!event.completed) {
        if (ansi_) {
            // A bare message overwrites the open line and leaves it open. lastCounted_ is not
            // touched, so a counted event that still matches it goes on redrawing that line.
            writeProgressLine(event.message);
        } else {
            err_->line(event.message);
            err_->flush();
        }
        return;
    }

    if (!ansi_) {
        std::int64_t now = clock_();
        bool same = sameProgress(event);
        bool final = isFinal(event);
        // The first and the final event of a piece of work are always printed. After a line at 0
        // s, an event at 0.4 s is dropped and one at 1.0 s is printed; a dropped event does not
        // restart the interval.
        if (same && !final && now - lastPlainLineNanos_ < kPlainProgressIntervalNanos) return;
        if (final) {
            // Forgetting finished work lets a repeat with the same message and unit print its
            // first line at once.
            lastCounted_.reset();
        } else {
            lastCounted_ = event;
        }
        lastPlainLineNanos_ = now;
        err_->line(plainProgressLine(event));
        err_->flush();
        return;
    }

    if (openLineLength_ >= 0 && !sameProgress(event)) finishProgress();
    // Has to follow finishProgress, which clears lastCounted_.
    lastCounted_ = event;
    writeProgressLine(countsFiles(event) ? filesLine(event) : progressLine(event));
    if (isFinal(event)) finishProgress();
}

void Invocation::writeProgressLine(const std::string& line) {
    auto length = static_cast<std::int64_t>(support::utf16Length(line));
    err_->write("\r");
    err_->write(line);
    // A carriage return moves back without erasing, so a shorter line is padded: 35 units after 40
    // get 5 spaces to cover the old tail.
    if (openLineLength_ > length) err_->write(std::string(static_cast<std::size_t>(openLineLength_ - length), ' '));
    err_->flush();
    openLineLength_ = length;
}

void Invocation::finishProgress() {
    // With no line open, only the bookkeeping is reset, so repeated calls write nothing.
    if (ansi_ && openLineLength_ >= 0) {
        err_->write(support::kLineSeparator);
        err_->flush();
    }
    openLineLength_ = -1;
    lastCounted_.reset();
    lastPlainLineNanos_ = 0;
}

}  // namespace vesk::app
