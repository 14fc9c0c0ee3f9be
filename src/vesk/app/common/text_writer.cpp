#include "vesk/app/common/text_writer.hpp"

#include "vesk/support/text.hpp"

namespace vesk::app {

void TextWriter::line(std::string_view text) {
    write(text);
    write(support::kLineSeparator);
}

namespace {

// Like the platform's print streams, a failed write is not raised: the error
// path writes to these same streams and must not fail in turn.
class StreamWriter final : public TextWriter {
public:
    explicit StreamWriter(std::FILE* stream) : stream_(stream) {}

    void write(std::string_view text) override {
        if (text.empty()) return;
        std::fwrite(text.data(), 1, text.size(), stream_);
        if (text.find('\n') != std::string_view::npos) std::fflush(stream_);
    }

    void flush() override { std::fflush(stream_); }

private:
    std::FILE* stream_;
};

}  // namespace

std::unique_ptr<TextWriter> streamWriter(std::FILE* stream) { return std::make_unique<StreamWriter>(stream); }

}  // namespace vesk::app
