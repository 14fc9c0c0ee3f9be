// Text writers under an Invocation: the process streams or an in-memory
// buffer. Both flush at every line end. A writer belongs to one command run.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::app {

class TextWriter {
public:
    virtual ~TextWriter() = default;
    TextWriter() = default;
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    virtual void write(std::string_view text) = 0;
    virtual void flush() = 0;

    TextWriter& operator<<(std::string_view text) {
        write(text);
        return *this;
    }
    void line(std::string_view text);  // text + platform line separator
};

// Writes to a stdio stream (stdout, stderr); flushes after each line end.
// A failed write is dropped, as the platform's print streams do.
std::unique_ptr<TextWriter> streamWriter(std::FILE* stream);

// Accumulates everything written.
class BufferWriter : public TextWriter {
public:
    void write(std::string_view text) override { buffer_.append(text); }
    void flush() override {}
    const std::string& text() const { return buffer_; }

private:
    std::string buffer_;
};

}  // namespace vesk::app
