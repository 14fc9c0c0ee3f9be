// The JSON line of a result and how writer failures and text-only results surface.
#include "vesk/app/common/renderable.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

class Counts final : public Renderable {
public:
    // Ignores the format and hands over the result's own failure text, which the failing-writer
    // test expects to get back as the outer message.
    void render(OutputFormat, TextWriter& out) const override { renderJson(out, "Could not write counts."); }
    void writeJson(support::JsonWriter& json) const override {
        // An absent optional is passed on purpose: the field has to stay in the object as null
        // instead of being dropped.
        json.beginObject().field("files", 3).field("note", std::optional<std::string>{}).endObject();
    }
};

class TextOnly final : public Renderable {
public:
    void render(OutputFormat, TextWriter& out) const override { out.line("text"); }
};

class FailingWriter final : public TextWriter {
public:
    // Throws on the first output of any size, while flush stays quiet, so the failure under test
    // can come from writing alone.
    void write(std::string_view) override { throw support::IoError("pipe closed"); }
    void flush() override {}
};

TEST(RenderableTest, JsonIsOneCompactLine) {
    BufferWriter out;
    Counts().render(OutputFormat::json, out);
    EXPECT_EQ(out.text(), "{\"files\":3,\"note\":null}\n");
}

TEST(RenderableTest, WriterFailureBecomesTheResultsOwnFailure) {
    FailingWriter out;
    try {
        Counts().render(OutputFormat::json, out);
        FAIL() << "writer failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not write counts.");
        try {
            // Returns normally when the exception carries no nested one, which is why the next
            // line reports a lost cause.
            std::rethrow_if_nested(e);
            FAIL() << "cause was lost";
        } catch (const support::IoError& cause) {
            EXPECT_STREQ(cause.what(), "pipe closed");
        }
    }
}

TEST(RenderableTest, ResultWithoutJsonFormRefusesIt) {
    BufferWriter out;
    try {
        // Called directly because render of this class writes text and would not reach the JSON
        // path. The refusal has to come before the first byte, hence the empty buffer at the end.
        TextOnly().renderJson(out, "unused");
        FAIL() << "text-only result wrote JSON";
    } catch (const support::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "This result supports only text output.");
    }
    EXPECT_EQ(out.text(), "");
}

// The process streams must reach the other end line by line, or progress and
// error lines from one run interleave out of order.
TEST(TextWriterTest, StreamWriterFlushesAtEveryLineEnd) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    auto writer = streamWriter(file);
    auto onDisk = [&] {
        char buffer[64] = {};
        // Reads through the descriptor from offset 0, past the stdio buffer and without moving the
        // file position, so it sees flushed bytes alone and does not disturb later writes.
        auto n = ::pread(::fileno(file), buffer, sizeof buffer, 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    writer->write("partial");
    EXPECT_EQ(onDisk(), "");
    // The seven buffered characters come out together with this line, so order is kept across the
    // two calls.
    writer->line(" line");
    EXPECT_EQ(onDisk(), "partial line\n");
    writer->write("tail");
    writer->flush();
    EXPECT_EQ(onDisk(), "partial line\ntail");
    std::fclose(file);
}

}  // namespace
}  // namespace vesk::app
