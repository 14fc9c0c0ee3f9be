// The input/output context of one command run: standard output and error
// (process streams or in-memory buffers), the emitted result, the recorded
// error, and the progress line drawn on standard error. No internal locking:
// an Invocation belongs to one command run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/output_format.hpp"
#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/app/common/text_writer.hpp"

namespace vesk::app {

class Invocation {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    static std::unique_ptr<Invocation> cli(bool ansi);
    static std::unique_ptr<Invocation> captured();
    // For tests: any writers, any clock (steady_clock when empty). Captured
    // mode is never interactive, whatever `ansi` says.
    Invocation(std::unique_ptr<TextWriter> out, std::unique_ptr<TextWriter> err, bool ansi, bool capturedMode,
               Clock clock = {});

    TextWriter& out() { return *out_; }
    TextWriter& err() { return *err_; }
    bool ansi() const { return ansi_; }
    bool isCaptured() const { return captured_; }

    // Flushes the writer and returns all it holds; "stdout" or "stderr".
    // Throws IllegalState "<name> is not captured for CLI invocations" on the CLI,
    // InvalidArgument for any other stream name.
    std::string captured(std::string_view stream);

    const std::shared_ptr<const Renderable>& result() const { return result_; }
    const std::optional<AppError>& error() const { return error_; }
    void recordError(AppError error) { error_ = std::move(error); }

    // Set for a terminal on standard output: results then show control
    // characters from documents (escape sequences among them) as visible
    // escapes instead of handing them to the terminal. Pipes and files get
    // the bytes unchanged. Set by cli(); off for captured runs.
    void escapeControlCharactersInResults(bool escape) { escapeResults_ = escape && !captured_; }

    void emit(std::shared_ptr<const Renderable> result, OutputFormat format);
    void progress(const ProgressEvent& event);
    void finishProgress();

private:
    void writeProgressLine(const std::string& line);
    bool sameProgress(const ProgressEvent& event) const;

    std::unique_ptr<TextWriter> out_;
    std::unique_ptr<TextWriter> err_;
    bool ansi_;
    bool captured_;
    bool escapeResults_ = false;
    Clock clock_;
    std::shared_ptr<const Renderable> result_;
    std::optional<AppError> error_;
    std::optional<ProgressEvent> lastCounted_;
    std::int64_t lastPlainLineNanos_ = 0;
    std::int64_t openLineLength_ = -1;
};

}  // namespace vesk::app
