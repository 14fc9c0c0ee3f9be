/*
 * Collects what a child process prints and keeps the latest part as valid UTF-8. A detached thread
 * started by capture reads chunks and passes them to append, which decodes them, carries a cut
 * sequence over to the next chunk and trims the front to the limit. When the output ends, finish
 * wakes those waiting in awaitCompletion. One mutex guards the shared state, so a snapshot can be
 * taken while the child is still writing.
 */
#include "vesk/infra/runtime/output_tail.hpp"

#include <thread>
#ifdef __linux__
#include <pthread.h>
#endif

namespace vesk::infra {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 0 for a byte that can never start a sequence (C0, C1 and F5 to FF included).
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead == 0xC0 || lead == 0xC1 || lead > 0xF4) return 0;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // Continuation bytes, 0x80 to 0xBF, end up here: they cannot start a sequence.
    return 0;
}

}  // namespace

std::shared_ptr<OutputTail> OutputTail::capture(std::shared_ptr<ChildProcess> process, std::string_view label) {
    auto tail = std::make_shared<OutputTail>();
    // Linux keeps 15 bytes of a thread name: "vesk-llama-output" shows as "vesk-llama-outp".
    std::string name = "vesk-" + std::string(label) + "-output";
    // The thread holds its own references to the tail and the process, so both stay alive until
    // readOutput returns 0, even if the caller lets go earlier.
    std::thread([tail, process = std::move(process), name] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
        char buffer[kChunk];
        for (;;) {
            std::size_t count = process->readOutput(buffer, sizeof buffer);
            if (count == 0) break;
            tail->append(std::string_view(buffer, count));
        }
        tail->finish();
    }).detach();
    return tail;
}

void OutputTail::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    std::string data = pending_;
    data.append(bytes);
    pending_.clear();
    std::size_t i = 0;
    while (i < data.size()) {
        const auto lead = static_cast<unsigned char>(data[i]);
        const std::size_t length = sequenceLength(lead);
        if (length == 1) {
            text_ += data[i++];
            ++units_;
            continue;
        }
        if (length == 0) {
            text_ += kReplacement;
            ++units_;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and
        // 0x07 for 4.
        char32_t cp = lead & (0x7F >> length);
        while (valid < length && i + valid < data.size() &&
               (static_cast<unsigned char>(data[i + valid]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(data[i + valid]) & 0x3F);
            ++valid;
        }
        if (valid < length && i + valid == data.size()) {
            pending_ = data.substr(i);  // cut by the chunk boundary
            break;
        }
        // Smallest code point that needs each length, indexed by length. The bytes E0 80 80 decode
        // to 0, below 0x800, so this overlong form is replaced.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid < length || cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            text_ += kReplacement;
            ++units_;
            // One mark covers the lead and the continuation bytes read; the byte that broke the
            // sequence is decoded afresh.
            i += valid;
            continue;
        }
        text_.append(data, i, length);
        // Units count as in UTF-16, where a four-byte sequence takes a surrogate pair.
        units_ += length == 4 ? 2 : 1;
        i += length;
    }
    if (units_ > kLimit) {
        std::size_t drop = 0;
        while (units_ > kLimit) {
            // text_ holds whole sequences only, so the length here is never 0 and the cut never
            // splits a character.
            const std::size_t length = sequenceLength(static_cast<unsigned char>(text_[drop]));
            units_ -= length == 4 ? 2 : 1;
            drop += length;
        }
        text_.erase(0, drop);
    }
}

std::string OutputTail::snapshot() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void OutputTail::awaitCompletion(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers a finish that came before the call. A time-out returns just as quietly.
    done_.wait_for(lock, timeout, [this] { return finished_; });
}

void OutputTail::finish() {
    {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) {
            text_ += kReplacement;  // the stream ended inside a sequence
            ++units_;
            pending_.clear();
        }
        finished_ = true;
    }
    done_.notify_all();
}

}  // namespace vesk::infra
