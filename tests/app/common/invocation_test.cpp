// The per-run input/output context: emitting results, captured streams, and
// progress drawn as plain lines or as one rewritten terminal line.
#include "vesk/app/common/invocation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using Unit = ProgressEvent::WorkUnit;
constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

// Both streams of a test invocation go into one log so that the order between
// them is visible; stdout text is wrapped in <out>...</out>.
struct SharedLog {
    // Writes from both streams in the order they arrived.
    std::string text;
    // Counts flushes of stdout alone; flushes of the error stream are not recorded.
    int outFlushes = 0;
};

// Wraps each write call separately, so the number of <out> pairs also shows how many writes a
// result was sent in.
class LogWriter final : public TextWriter {
public:
    LogWriter(std::shared_ptr<SharedLog> log, bool isOut) : log_(std::move(log)), isOut_(isOut) {}
    void write(std::string_view text) override {
        log_->text += isOut_ ? "<out>" + std::string(text) + "</out>" : std::string(text);
    }
    void flush() override {
        if (isOut_) ++log_->outFlushes;
    }

private:
    std::shared_ptr<SharedLog> log_;
    bool isOut_;
};

// An Invocation whose two streams end in one log and whose clock the test sets by hand. Throttling
// can then be tested to the millisecond without waiting.
struct Harness {
    // The clock lambda keeps a pointer to this Harness, so the object must stay where it was
    // built. The false before it leaves the invocation uncaptured.
    explicit Harness(bool ansi)
        : log(std::make_shared<SharedLog>()),
          invocation(std::make_unique<LogWriter>(log, true), std::make_unique<LogWriter>(log, false), ansi, false,
                     [this] { return now; }) {}

    // Has to be declared before invocation: members are initialised in declaration order, and both
    // writers take their copy of this pointer.
    std::shared_ptr<SharedLog> log;
    // Read by the clock on each call, so assigning to it moves time for the invocation.
    std::int64_t now = 1'000'000 * kMs;  // a monotonic clock far from zero
    Invocation invocation;
};

// A total of -1 means that the total is not known, while 0 is a known total with nothing to do.
ProgressEvent counted(std::string message, std::int64_t completed, std::int64_t total, Unit unit) {
    return ProgressEvent(std::move(message), completed, total, unit);
}

// One event of a scenario, arriving `atMs` after the scenario started.
struct Step {
    std::int64_t atMs;
    ProgressEvent event;
};

// Named steps and the exact text they must leave behind, including carriage returns and padding.
struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::string expected;
};

// Each scenario gets a fresh Harness, so no throttle or open line carries over from the one
// before. finishProgress is not called, which is why a terminal line still open at the end has no
// line feed in the expected text.
std::string run(bool ansi, const std::vector<Step>& steps) {
    Harness h(ansi);
    std::int64_t start = h.now;
    for (const auto& step : steps) {
        // The clock is set before the event goes in, because progress reads the time while
        // handling it.
        h.now = start + step.atMs * kMs;
        h.invocation.progress(step.event);
    }
    return h.log->text;
}

std::string bar(int filled) {
    if (filled >= 30) return "[" + std::string(30, '=') + "]";
    return "[" + std::string(filled, '=') + ">" + std::string(29 - filled, ' ') + "]";
}

// Lines of the same message and unit are at least one second apart, measured from the last one
// printed: after a line at 1000 ms the event at 1999 is dropped and the one at 2000 is printed.
// Dropped events are not made up for later. An event with completed at or above a known total is
// final; it skips the throttle and resets it. Percentages truncate and stop at 100, so 1 of 40
// shows 2% and 50 of 40 shows 100%. Message-only events print at once and leave the throttle
// running.
TEST(InvocationProgressTest, PlainLines) {
    const std::vector<Scenario> scenarios{
        {"UnknownTotalThrottledToOneLineASecond",
         {{0, counted("Scanning", 1, -1, Unit::CHUNKS)},
          {900, counted("Scanning", 2, -1, Unit::CHUNKS)},
          {1000, counted("Scanning", 3, -1, Unit::CHUNKS)},
          {1999, counted("Scanning", 4, -1, Unit::CHUNKS)},
          {2000, counted("Scanning", 5, -1, Unit::CHUNKS)}},
         "Scanning: 1 chunks\nScanning: 3 chunks\nScanning: 5 chunks\n"},
        {"FinalAlwaysPrintedThenProgressStartsAfresh",
         {{0, counted("Embedding", 1, 4, Unit::CHUNKS)},
          {100, counted("Embedding", 2, 4, Unit::CHUNKS)},
          {200, counted("Embedding", 4, 4, Unit::CHUNKS)},
          {300, counted("Embedding", 1, 4, Unit::CHUNKS)}},
         "Embedding: 1 / 4 chunks (25%)\nEmbedding: 4 / 4 chunks (100%)\nEmbedding: 1 / 4 chunks (25%)\n"},
        {"ZeroOfZeroIsFinal",
         {{0, counted("Indexing", 0, 0, Unit::CHUNKS)}, {0, counted("Indexing", 0, 0, Unit::CHUNKS)}},
         "Indexing: 0 chunks\nIndexing: 0 chunks\n"},
        {"CompletedAboveTotalIsFinal",
         {{0, counted("Indexing", 1, 40, Unit::CHUNKS)}, {10, counted("Indexing", 50, 40, Unit::CHUNKS)}},
         "Indexing: 1 / 40 chunks (2%)\nIndexing: 50 / 40 chunks (100%)\n"},
        {"FilesWithTotalUseSlashWithoutPercent",
         {{0, counted("Scanning docs", 3, 10, Unit::FILES)}, {1000, counted("Scanning docs", 0, -1, Unit::FILES)}},
         "Scanning docs: 3/10\nScanning docs: 0 files\n"},
        {"BytesShownAsSizes",
         {{0, counted("Downloading model 1.0", 1280, 5120, Unit::BYTES)},
          {0, counted("Downloading runtime", 1048576, -1, Unit::BYTES)},
          {0, counted("Downloading runtime", 0, 0, Unit::BYTES)}},
         "Downloading model 1.0: 1.3 KB / 5.0 KB (25%)\nDownloading runtime: 1.0 MB\nDownloading runtime: 0 B\n"},
        {"PercentTruncates",
         {{0, counted("Embedding", 999, 1000, Unit::CHUNKS)}}, "Embedding: 999 / 1000 chunks (99%)\n"},
        {"OtherMessageOrUnitIsANewProgress",
         {{0, counted("A", 1, -1, Unit::CHUNKS)},
          {100, counted("B", 1, -1, Unit::CHUNKS)},
          {200, counted("A", 2, -1, Unit::CHUNKS)},
          {300, counted("A", 3, -1, Unit::FILES)},
          {400, counted("A", 4, -1, Unit::FILES)}},
         "A: 1 chunks\nB: 1 chunks\nA: 2 chunks\nA: 3 files\n"},
        {"MessageOnlyLinesAlwaysPrintedAndKeepTheThrottle",
         {{0, counted("A", 1, -1, Unit::CHUNKS)},
          {100, ProgressEvent("Verifying runtime 1.2...")},
          {100, ProgressEvent("Verifying runtime 1.2...")},
          {200, counted("A", 2, -1, Unit::CHUNKS)}},
         "A: 1 chunks\nVerifying runtime 1.2...\nVerifying runtime 1.2...\n"},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The false selects plain lines, so no carriage return or bar may appear.
        EXPECT_EQ(run(false, s.steps), s.expected);
    }
}

// Each event starts with a carriage return and draws over the line before it, without a throttle.
// A line feed comes when the progress is final, or when another message or unit takes over. A
// shorter text is padded to the old width: "  Working  1000 chunks" has 22 characters, so "Done"
// is followed by 18 spaces. The width counts characters: the three accented letters take six bytes
// but three columns, which gives 14 spaces and not 17. Message-only text reuses an open line, but
// a counted event after it starts a new one.
TEST(InvocationProgressTest, InteractiveLine) {
    const std::vector<Scenario> scenarios{
        {"QuarterAndAllOfADownload",
         {{0, counted("Downloading model", 1280, 5120, Unit::BYTES)},
          {0, counted("Downloading model", 5120, 5120, Unit::BYTES)}},
         "\r  Downloading model  " + bar(7) + "   25%  1.3 KB / 5.0 KB" +  //
             "\r  Downloading model  " + bar(30) + "  100%  5.0 KB / 5.0 KB\n"},
        {"AlmostDone",
         {{0, counted("Embedding", 999, 1000, Unit::CHUNKS)}},
         "\r  Embedding  " + bar(29) + "   99%  999 / 1000 chunks"},
        {"NothingDoneYet",
         {{0, counted("Embedding", 0, 5, Unit::CHUNKS)}},
         "\r  Embedding  " + bar(0) + "    0%  0 / 5 chunks"},
        {"CompletedAboveTotalIsFullAndEnded",
         {{0, counted("Embedding", 50, 40, Unit::CHUNKS)}},
         "\r  Embedding  " + bar(30) + "  100%  50 / 40 chunks\n"},
        {"ZeroOfZeroIsWrittenAndEnded",
         {{0, counted("Embedding", 0, 0, Unit::CHUNKS)}}, "\r  Embedding  0 chunks\n"},
        {"UnknownTotalHasNoBarAndStaysOpen",
         {{0, counted("Hashing", 10, -1, Unit::FILES)}, {0, counted("Hashing", 1048576, -1, Unit::BYTES)}},
         "\r  Hashing  10 files\n\r  Hashing  1.0 MB"},
        {"FilesWithTotalHaveNoIndentNorBar",
         {{0, counted("Scanning docs", 3, 10, Unit::FILES)}, {0, counted("Scanning docs", 10, 10, Unit::FILES)}},
         "\rScanning docs: 3/10\rScanning docs: 10/10\n"},
        {"ShorterLinePaddedOverTheOldOne",
         {{0, counted("Working", 1000, -1, Unit::CHUNKS)}, {0, counted("Working", 9, -1, Unit::CHUNKS)}},
         "\r  Working  1000 chunks\r  Working  9 chunks   "},
        {"OtherMessageEndsTheOpenLine",
         {{0, counted("A", 1, -1, Unit::CHUNKS)}, {0, counted("B", 1, -1, Unit::CHUNKS)}},
         "\r  A  1 chunks\n\r  B  1 chunks"},
        {"SameMessageOtherUnitEndsTheOpenLine",
         {{0, counted("A", 1, -1, Unit::CHUNKS)}, {0, counted("A", 1, -1, Unit::FILES)}},
         "\r  A  1 chunks\n\r  A  1 files"},
        {"MessageOnlyRewritesTheOpenLine",
         {{0, counted("Working", 1000, -1, Unit::CHUNKS)}, {0, ProgressEvent("Done")}},
         "\r  Working  1000 chunks\rDone" + std::string(18, ' ')},
        {"CountedAfterMessageOnlyStartsANewLine",
         {{0, ProgressEvent("Verifying")}, {0, counted("Verifying", 1, -1, Unit::FILES)}},
         "\rVerifying\n\r  Verifying  1 files"},
        {"NoThrottleOnATerminal",
         {{0, counted("A", 1, -1, Unit::CHUNKS)}, {1, counted("A", 2, -1, Unit::CHUNKS)}},
         "\r  A  1 chunks\r  A  2 chunks"},
        {"PaddingCountsCharactersNotBytes",
         {{0, counted("\u00e9\u00e9\u00e9", 1, -1, Unit::CHUNKS)}, {0, ProgressEvent("x")}},
         "\r  \u00e9\u00e9\u00e9  1 chunks\rx" + std::string(14, ' ')},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The same runner with terminal drawing turned on.
        EXPECT_EQ(run(true, s.steps), s.expected);
    }
}

// Calling finishProgress with nothing open, or twice in a row, must write nothing, so callers need
// not track whether a line is open.
TEST(InvocationProgressTest, FinishEndsAnOpenLineOnlyOnATerminal) {
    Harness terminal(true);
    terminal.invocation.finishProgress();
    EXPECT_EQ(terminal.log->text, "");
    terminal.invocation.progress(counted("A", 1, -1, Unit::CHUNKS));
    terminal.invocation.finishProgress();
    terminal.invocation.finishProgress();
    EXPECT_EQ(terminal.log->text, "\r  A  1 chunks\n");

    // A plain line already ended with its own line feed, so finishing adds no text here. Both
    // events arrive at the same clock time; without the finish between them the second would be
    // throttled away.
    Harness plain(false);
    plain.invocation.progress(counted("A", 1, -1, Unit::CHUNKS));
    plain.invocation.finishProgress();
    // Finishing forgets the progress, so the next event is printed at once.
    plain.invocation.progress(counted("A", 2, -1, Unit::CHUNKS));
    EXPECT_EQ(plain.log->text, "A: 1 chunks\nA: 2 chunks\n");
}

// A result that can be rendered only as text. Any other format, or the fails flag, makes render
// throw before it writes anything.
class TextResult final : public Renderable {
public:
    explicit TextResult(std::string text, bool fails = false) : text_(std::move(text)), fails_(fails) {}
    void render(OutputFormat format, TextWriter& out) const override {
        if (fails_ || format != OutputFormat::text) throw support::InvalidArgument(kTextOnlyMessage);
        out.line(text_);
    }

private:
    std::string text_;
    bool fails_;
};

// The order matters: the open progress line is ended first, or the result would follow it on the
// same terminal row. Only then is the result written, flushed and made available through result().
TEST(InvocationEmitTest, EndsTheProgressLineThenRendersAndRemembers) {
    Harness h(true);
    h.invocation.progress(counted("Searching", 1, -1, Unit::CHUNKS));
    auto result = std::make_shared<TextResult>("found");
    h.invocation.emit(result, OutputFormat::text);
    // The result reaches the output in one piece, not a write per line.
    EXPECT_EQ(h.log->text, "\r  Searching  1 chunks\n<out>found\n</out>");
    // At least one flush, because how often emit flushes is not part of what is promised.
    EXPECT_GE(h.log->outFlushes, 1);
    // Compares pointers, so it must be the very object passed in.
    EXPECT_EQ(h.invocation.result(), result);

    // The progress state was cleared: a new event draws a fresh line.
    h.log->text.clear();
    h.invocation.progress(counted("Searching", 2, -1, Unit::CHUNKS));
    EXPECT_EQ(h.log->text, "\r  Searching  2 chunks");
}

// What a render wrote before it failed is not held back.
TEST(InvocationEmitTest, ARenderFailingHalfwayStillShowsWhatItWrote) {
    // Writes one line and then throws, to show what happens to output that was already handed over
    // when render fails.
    class HalfResult final : public Renderable {
    public:
        void render(OutputFormat, TextWriter& out) const override {
            out.line("first line");
            throw support::IllegalState("broken");
        }
    };
    Harness h(false);
    // The exception must reach the caller with its own type, and the line written before it must
    // still be sent and flushed.
    EXPECT_THROW(h.invocation.emit(std::make_shared<HalfResult>(), OutputFormat::text), support::IllegalState);
    EXPECT_EQ(h.log->text, "<out>first line\n</out>");
    EXPECT_GE(h.log->outFlushes, 1);
}

// result() changes only after a render succeeds. Both failures below, a format the result does not
// support and a missing result, must leave the first one in place.
TEST(InvocationEmitTest, FailedRenderKeepsThePreviousResult) {
    Harness h(false);
    auto first = std::make_shared<TextResult>("first");
    h.invocation.emit(first, OutputFormat::text);

    try {
        // TextResult throws for json, and emit passes that exception on unchanged.
        h.invocation.emit(std::make_shared<TextResult>("second"), OutputFormat::json);
        FAIL() << "unsupported format was accepted";
    } catch (const support::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), kTextOnlyMessage);
    }
    EXPECT_EQ(h.invocation.result(), first);

    try {
        // A null result is refused with an exception that names the argument.
        h.invocation.emit(nullptr, OutputFormat::text);
        FAIL() << "missing result was accepted";
    } catch (const support::MissingValue& e) {
        EXPECT_STREQ(e.what(), "result");
    }
    EXPECT_EQ(h.invocation.result(), first);
}

// A document holding an OSC or CSI sequence could retitle, recolour or
// rewrite the user's terminal when its text was printed raw.
TEST(InvocationEmitTest, ResultsShowControlCharactersEscapedOnlyForATerminal) {
    // The literal is split after \x9b because a hex escape takes in each hex digit that follows,
    // and "31" would become part of it. The bytes C2 9B are UTF-8 for the control character
    // U+009B.
    const std::string document = "title\x1b]0;owned\x07 \xc2\x9b" "31m\tkept\r";
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe or file");
        Harness h(false);
        // Escaping has its own switch, separate from the ansi flag, which is false in both rounds
        // here.
        h.invocation.escapeControlCharactersInResults(terminal);
        h.invocation.emit(std::make_shared<TextResult>(document), OutputFormat::text);
        EXPECT_EQ(h.log->text, terminal ? "<out>title\\x1b]0;owned\\x07 \\u009b31m\tkept\r\n</out>"
                                        : "<out>" + document + "\n</out>");
    }
    // The last argument makes this invocation captured, and capturing wins over the escape switch
    // set on the next line.
    Invocation captured(std::make_unique<BufferWriter>(), std::make_unique<BufferWriter>(), false, true);
    captured.escapeControlCharactersInResults(true);
    captured.emit(std::make_shared<TextResult>(document), OutputFormat::text);
    EXPECT_EQ(captured.captured("stdout"), document + "\n") << "HTTP callers get the bytes";
}

// Progress and error text share the stderr buffer in the order written, while only the emitted
// result goes to stdout. Before anything is recorded, result() and error() are both empty.
TEST(InvocationCapturedTest, BuffersHoldEverythingWritten) {
    auto invocation = Invocation::captured();
    EXPECT_TRUE(invocation->isCaptured());
    EXPECT_FALSE(invocation->ansi());
    EXPECT_FALSE(invocation->result());
    EXPECT_FALSE(invocation->error());

    invocation->progress(counted("Scanning", 3, 10, Unit::FILES));
    invocation->progress(ProgressEvent("Verifying runtime"));
    invocation->emit(std::make_shared<TextResult>("done"), OutputFormat::text);
    invocation->err().line("NOT_FOUND: No such project.");
    // Recording an error only stores the value for error(); the line in stderr comes from the
    // explicit write before it.
    invocation->recordError(AppError(AppError::Code::NOT_FOUND, "No such project."));

    EXPECT_EQ(invocation->captured("stdout"), "done\n");
    EXPECT_EQ(invocation->captured("stderr"), "Scanning: 3/10\nVerifying runtime\nNOT_FOUND: No such project.\n");
    EXPECT_EQ(invocation->error(), AppError(AppError::Code::NOT_FOUND, "No such project."));
}

// Asks for terminal drawing and capturing together. Capturing wins, so the buffer gets a plain
// line with no carriage return or padding.
TEST(InvocationCapturedTest, CapturedModeIsNeverInteractive) {
    Invocation invocation(std::make_unique<BufferWriter>(), std::make_unique<BufferWriter>(), true, true);
    EXPECT_FALSE(invocation.ansi());
    invocation.progress(counted("A", 1, -1, Unit::CHUNKS));
    EXPECT_EQ(invocation.captured("stderr"), "A: 1 chunks\n");
}

// An invocation made for the command line keeps no copy of its output, so asking for either stream
// is an error, not an empty text. The message names the stream that was asked for.
TEST(InvocationCapturedTest, CommandLineStreamsAreNotCaptured) {
    auto invocation = Invocation::cli(false);
    EXPECT_FALSE(invocation->isCaptured());
    for (std::string stream : {"stdout", "stderr"}) {
        try {
            invocation->captured(stream);
            FAIL() << stream << " was readable";
        } catch (const support::IllegalState& e) {
            EXPECT_EQ(std::string(e.what()), stream + " is not captured for CLI invocations");
        }
    }
}

// A given completed count must be at least 0 and a given total at least -1. Each is checked even
// when the other is absent. Completed may exceed the total, as in 5 of 3, because a total can turn
// out too low while work goes on.
TEST(ProgressEventTest, RejectsCountsOutOfRange) {
    struct Case {
        std::optional<std::int64_t> completed;
        std::optional<std::int64_t> total;
        bool valid;
    };
    const std::vector<Case> cases{
        {0, -1, true},  {0, 0, true},   {5, 3, true},          {std::nullopt, std::nullopt, true},
        {-1, 10, false}, {0, -2, false}, {std::nullopt, -2, false}, {-1, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // An absent count is traced as -99, since -1 and -2 are real inputs in these rows.
        SCOPED_TRACE(::testing::Message() << c.completed.value_or(-99) << " of " << c.total.value_or(-99));
        if (c.valid) {
            EXPECT_NO_THROW(ProgressEvent("m", c.completed, c.total, Unit::FILES));
        } else {
            try {
                // The temporary is built only for its check and dropped at once; reaching the next
                // line means the values were accepted.
                ProgressEvent("m", c.completed, c.total, Unit::FILES);
                FAIL() << "accepted";
            } catch (const support::InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "Progress values are invalid");
            }
        }
    }
}

}  // namespace
}  // namespace vesk::app
