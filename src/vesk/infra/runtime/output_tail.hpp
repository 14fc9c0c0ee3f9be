// OutputTail: the last 8,192 characters (UTF-16 code units, on code point
// boundaries) of a child's merged output, filled by one reader thread named
// "vesk-<label>-output". The buffer has its own lock, so a snapshot never
// sees half a chunk; the reader never keeps the program alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/infra/runtime/child_process.hpp"

namespace vesk::infra {

class OutputTail {
public:
    static constexpr std::size_t kLimit = 8192;
    static constexpr std::size_t kChunk = 1024;

    // Starts the reader thread over `process`'s output and returns the tail.
    static std::shared_ptr<OutputTail> capture(std::shared_ptr<ChildProcess> process, std::string_view label);

    OutputTail() = default;
    OutputTail(const OutputTail&) = delete;
    OutputTail& operator=(const OutputTail&) = delete;

    // Decodes `bytes` as the continuation of the stream (invalid UTF-8 becomes
    // U+FFFD; a sequence cut by the chunk end waits for the next chunk) and
    // keeps only the last kLimit characters.
    void append(std::string_view bytes);
    std::string snapshot() const;
    // Waits up to `timeout` for the reader thread to reach the end of the stream.
    void awaitCompletion(std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

private:
    void finish();

    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::string text_;
    std::size_t units_ = 0;  // UTF-16 length of text_
    std::string pending_;   // an incomplete UTF-8 sequence from the previous chunk
};

}  // namespace vesk::infra
