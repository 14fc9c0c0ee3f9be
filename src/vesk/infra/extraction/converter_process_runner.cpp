/*
 * Runs a converter with its output captured in files inside a private scratch folder, then turns
 * exit code and captured text into a returned string or an exception. A helper thread, fed through
 * a queue under one mutex and condition variable, removes used folders and keeps one spare ready.
 * A scratch object takes its folder from that helper, or makes it directly when there is none, and
 * gives it back on destruction. The runner creates the capture files before the start and reads
 * them only after the converter has ended.
 */
#include "vesk/infra/extraction/converter_process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/extraction/converter_lifetime.hpp"
#include "vesk/infra/extraction/converter_process.hpp"
#include "vesk/infra/extraction/utf8_file.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

namespace {

const Logger& logger() {
    static const Logger instance("vesk.infra.extraction.ManagedContentExtractor");
    return instance;
}

// Attaches the retry hint to the failure. Callers inside a catch block pass the current exception,
// so the original error stays reachable as the cause.
[[noreturn]] void failWith(std::string message, std::exception_ptr cause = nullptr) {
    if (cause) throw AppException(AppError::Code::OPERATION_FAILED, std::move(message), kRetryExtraction, cause);
    throw AppException(AppError::Code::OPERATION_FAILED, std::move(message), kRetryExtraction);
}

std::string randomPart() { return support::Hashing::hex(support::randomBytes(8)); }

std::string errnoText(int error) { return std::strerror(error); }

std::string readProcessOutputText(const fs::path& file, const std::string& label) {
    try {
        return readUtf8File(file);
    } catch (const std::exception&) {
        failWith("Could not read " + label + ".", std::current_exception());
    }
}

fs::path makePrivateFolder() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) throw support::IoError("No temporary directory: " + error.message());
    return ConverterLifetime::makeScratchFolder(base);
}

}  // namespace

// The order matters: the worker empties the queue before it returns, and a spare it was still
// making is stored before the join ends. Only then can spare_ be read without the lock and
// removed.
ScratchFolders::~ScratchFolders() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::error_code ignored;
    if (spare_) fs::remove_all(*spare_, ignored);
}

// Call with lock_ held, so two callers cannot both start a thread. The thread starts with the
// first folder taken or returned.
void ScratchFolders::startWorker() {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

// Handing out the spare wakes the worker to make the next one. With no spare ready, the caller
// makes its own folder outside the lock and does not wait for the worker.
fs::path ScratchFolders::take() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        wantSpare_ = true;
        startWorker();
        if (spare_) {
            fs::path folder = std::move(*spare_);
            spare_.reset();
            changed_.notify_all();
            return folder;
        }
    }
    changed_.notify_all();
    return makePrivateFolder();
}

void ScratchFolders::remove(fs::path folder) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.push_back(std::move(folder));
        startWorker();
    }
    changed_.notify_all();
}

// An empty queue is not enough, because the worker pops a folder before deleting it; busy_ covers
// that gap. The spare is not waited for.
void ScratchFolders::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return pending_.empty() && !busy_; });
}

void ScratchFolders::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || !pending_.empty() || (wantSpare_ && !spare_); });
        // Once stopping_ is set no new spare is begun, but queued removals still go on.
        if (!stopping_ && wantSpare_ && !spare_) {
            // Disk work runs unlocked so that take() and remove() are not held up by it.
            guard.unlock();
            std::optional<fs::path> made;
            try {
                made = makePrivateFolder();
            } catch (const std::exception&) {
                // take() makes its own folder and reports the failure there.
            }
            guard.lock();
            if (made) {
                spare_ = std::move(made);
            } else {
                // Without this the wait condition would stay true and the loop would retry without
                // pause. The next take() asks for a spare again.
                wantSpare_ = false;
            }
            // The state may have changed while unlocked, so all conditions are checked afresh.
            continue;
        }
        if (pending_.empty()) return;  // stopping, and nothing is left
        const fs::path folder = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        guard.unlock();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        guard.lock();
        busy_ = false;
        // Wakes drain(), which waits on the same condition variable.
        changed_.notify_all();
    }
}

ExtractionScratch::ExtractionScratch(ScratchFolders* folders)
    : directory_(folders != nullptr ? folders->take() : makePrivateFolder()), remover_(folders) {}

ExtractionScratch::~ExtractionScratch() {
    if (remover_ != nullptr) {
        try {
            // Passes a copy, so directory_ is still valid for the direct removal below if this
            // throws.
            remover_->remove(directory_);
            return;
        } catch (const std::exception&) {
            // No helper thread to be had: remove it here.
        }
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

fs::path ExtractionScratch::createTemporaryFile(std::string_view suffix) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path file = directory_ / ("vesk-extract-" + randomPart() + std::string(suffix));
        // O_EXCL makes an existing name fail with EEXIST, which leads to another random name; any
        // other error ends the attempts at once.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return file;
        }
        if (errno != EEXIST) throw support::IoError("Could not create " + file.string() + ": " + errnoText(errno));
    }
    throw support::IoError("Could not find a free temporary name in " + directory_.string());
}

// Creating the file first proves the name was free. Deleting it leaves the name open again, which
// is acceptable because the folder is private.
fs::path ExtractionScratch::createTemporaryOutputPath(std::string_view suffix) const {
    const fs::path file = createTemporaryFile(suffix);
    std::error_code error;
    fs::remove(file, error);
    if (error) throw support::IoError("Could not delete " + file.string() + ": " + error.message());
    return file;
}

std::string ConverterProcessRunner::truncate(std::string_view text) {
    // The limit is inclusive: 500 units come back unchanged, while 501 are cut and gain the dots.
    if (support::utf16Length(text) <= 500) return std::string(text);
    return support::utf16Prefix(text, 500) + "...";
}

std::string ConverterProcessRunner::firstNonBlank(std::string_view first, std::string_view second) {
    std::string stripped = support::strip(first);
    if (!stripped.empty()) return stripped;
    return support::strip(second);
}

std::string ConverterProcessRunner::executeExternalProcess(const std::vector<std::string>& command,
                                                           const std::optional<fs::path>& workingDirectory) const {
    return executeExternalProcess(command, workingDirectory, nullptr);
}

std::string ConverterProcessRunner::executeExternalProcess(const std::vector<std::string>& command,
                                                           const std::optional<fs::path>& workingDirectory,
                                                           const ExtractionScratch* given) const {
    // Declared before the captures and the process, so it is destroyed last: the converter ends
    // first, then the capture files go, then the folder.
    std::optional<ExtractionScratch> own;
    const ExtractionScratch* scratch = given;
    fs::path stdoutFile;
    fs::path stderrFile;
    // Capture files in a caller's folder are removed here; the folder is the caller's.
    struct Captures {
        // References, because both paths are still empty here. If creating the second file fails,
        // the first is still removed and the empty path is skipped.
        const fs::path& out;
        const fs::path& err;
        ~Captures() {
            std::error_code ignored;
            if (!out.empty()) fs::remove(out, ignored);
            if (!err.empty()) fs::remove(err, ignored);
        }
    } captures{stdoutFile, stderrFile};
    try {
        if (scratch == nullptr) scratch = &own.emplace(remover_.get());
        stdoutFile = scratch->createTemporaryFile(".stdout");
        stderrFile = scratch->createTemporaryFile(".stderr");
    } catch (const std::exception&) {
        failWith("Could not create an extraction temporary file.", std::current_exception());
    }

    std::unique_ptr<ConverterProcess> process;
    try {
        process = ConverterProcess::start({command, workingDirectory, stdoutFile, stderrFile, timing_.memoryLimit});
    } catch (const support::InvalidArgument&) {
        // An empty command passes through as InvalidArgument, without the retry hint.
        throw;
    } catch (const std::exception&) {
        failWith("Managed extraction command could not start.", std::current_exception());
    }

    const std::optional<std::int32_t> exitCode = process->awaitExit(timing_.processTimeout, timing_.stopGrace);
    // An absent exit code means the time-out passed and the converter group was already ended.
    if (!exitCode) failWith("Managed extraction command timed out.");

    // Both files are read before the exit code is judged, so an unreadable error file fails even a
    // run that exited with 0.
    const std::string output = readProcessOutputText(stdoutFile, "managed extraction stdout");
    const std::string error = readProcessOutputText(stderrFile, "managed extraction stderr");
    if (*exitCode == 0) {
        // Blank output still counts as success; the error text is only logged.
        if (support::isBlank(output) && !support::isBlank(error)) {
            logger().warn("Managed extraction command produced no stdout: {}", truncate(support::strip(error)));
        }
        return output;
    }
    // Error text is preferred over output. Code 2 with "bad file" on stderr gives "Managed
    // extraction command exited with code 2: bad file"; with both streams blank the message ends
    // "code 2."
    const std::string detail = firstNonBlank(error, output);
    std::string message = "Managed extraction command exited with code " + std::to_string(*exitCode);
    message += detail.empty() ? std::string(".") : ": " + truncate(detail);
    throw AppException(AppError::Code::OPERATION_FAILED, message, std::nullopt);
}

}  // namespace vesk::infra
