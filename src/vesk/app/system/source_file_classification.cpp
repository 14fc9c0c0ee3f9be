// The file reader of the project tree scanner: classifies one new or changed
// file from its first bytes and name, and takes its text or its digest. Every
// input/output problem becomes a warning and an outcome, never a failure.

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/scan_file_system.hpp"
#include "vesk/domain/document/file_signatures.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

using domain::FileType;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes a sequence with this lead byte needs, 0 for a byte that cannot lead.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `tail` (shorter than its sequence) can still become a well-formed
// sequence: the second byte obeys the lead's range, the rest are continuations.
bool isWellFormedPrefix(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    if (tail.size() < 2) return true;
    const auto second = static_cast<unsigned char>(tail[1]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    else if (lead == 0xED) hi = 0x9F;
    else if (lead == 0xF0) lo = 0x90;
    else if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return false;
    for (std::size_t i = 2; i < tail.size(); ++i) {
        if (!isContinuation(static_cast<unsigned char>(tail[i]))) return false;
    }
    return true;
}

std::size_t firstMalformedOffset(std::string_view bytes) {
    // Binary search would need a resumable decoder; files that fail here are rare.
    std::size_t good = 0;
    while (good < bytes.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(bytes[good]));
        if (length == 0 || good + length > bytes.size() || !support::isValidUtf8(bytes.substr(good, length))) break;
        good += length;
    }
    return good;
}

// The digest of the head already read followed by the rest of the file,
// streamed and never held in memory.
std::string digestOfRest(std::string_view head, ScanFileSystem::InputFile& input) {
    support::Sha256 digest;
    digest.update(head);
    std::array<char, 65536> block{};
    while (const std::size_t n = input.readFully(block.data(), block.size())) digest.update(block.data(), n);
    return digest.finishHex();
}

std::optional<std::string> extensionOf(std::string_view documentPath) {
    const std::size_t dot = documentPath.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::size_t slash = documentPath.rfind('/');
    if (slash != std::string_view::npos && dot < slash) return std::nullopt;
    if (dot + 1 == documentPath.size()) return std::nullopt;
    return support::toLowerRoot(documentPath.substr(dot + 1));
}

}  // namespace

std::string_view NioProjectScanner::decodeUtf8(std::string_view bytes, bool endOfInput) {
    std::string_view text = bytes;
    if (!endOfInput) {
        // A sequence cut off by the end of the buffer waits for bytes that were not read.
        const std::size_t limit = std::min<std::size_t>(3, text.size());
        for (std::size_t back = 1; back <= limit; ++back) {
            const std::size_t start = text.size() - back;
            const auto byte = static_cast<unsigned char>(text[start]);
            if (isContinuation(byte)) continue;
            const std::size_t length = sequenceLength(byte);
            if (length > back && isWellFormedPrefix(text.substr(start))) text = text.substr(0, start);
            break;
        }
    }
    if (!support::isValidUtf8(text)) {
        throw MalformedInput("Malformed UTF-8 input at byte " + std::to_string(firstMalformedOffset(text)));
    }
    return text;
}

bool NioProjectScanner::hasAcceptableControlRatio(std::string_view text) {
    if (text.empty()) return true;
    // `text` is well-formed UTF-8, so code points are the bytes that are not
    // continuations, and U+0080..U+009F are exactly the pairs C2 80..C2 9F.
    std::uint64_t total = 0;
    std::uint64_t control = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (isContinuation(byte)) continue;
        ++total;
        if (byte < 0x20) {
            if (byte != '\t' && byte != '\n' && byte != '\r') ++control;
        } else if (byte == 0x7F) {
            ++control;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++control;
        }
    }
    return static_cast<double>(control) / static_cast<double>(total) <= kControlRatioLimit;
}

std::optional<FileType> NioProjectScanner::documentTypeFromExtension(std::string_view documentPath) {
    const std::optional<std::string> extension = extensionOf(documentPath);
    if (!extension) return std::nullopt;
    for (const char* office : {"docx", "docm", "xlsx", "xlsm", "pptx", "pptm"}) {
        if (*extension == office) return FileType::OFFICE;
    }
    if (*extension == "epub") return FileType::EPUB;
    return std::nullopt;
}

FileType NioProjectScanner::detectFileType(std::string_view head, bool complete, std::string_view documentPath) {
    const FileType signature = domain::FileSignatures::detect(head);
    if (signature != FileType::OTHER) return signature;
    if (const auto byExtension = documentTypeFromExtension(documentPath)) return *byExtension;
    if (head.empty()) return FileType::TEXT;
    std::string_view text;
    try {
        text = decodeUtf8(head, complete);
    } catch (const MalformedInput&) {
        return FileType::OTHER;
    }
    return hasAcceptableControlRatio(text) ? FileType::TEXT : FileType::OTHER;
}

std::int64_t NioProjectScanner::modifiedTimeNanos(std::int64_t seconds, std::int64_t nanos) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &product) ||
        __builtin_add_overflow(product, nanos, &sum)) {
        return seconds < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    return sum < 1 ? 0 : sum;
}

NioProjectScanner::ReadFile NioProjectScanner::readFile(const std::filesystem::path& file,
                                                        const std::string& documentPath, std::int64_t sizeBytes,
                                                        std::int64_t modifiedTimeNs,
                                                        const WarningSink& warnings) const {
    ReadFile result;
    result.documentPath = documentPath;
    result.sizeBytes = sizeBytes;
    result.modifiedTimeNs = modifiedTimeNs;
    result.fileType = FileType::OTHER;
    if (!ScanFileSystem::isReadable(file)) {
        warnings("Could not inspect " + documentPath + ": file is not readable.");
        result.readFailed = true;
        return result;
    }

    // One open file serves the head and whatever is read after it, so no byte
    // is read twice.
    std::optional<ScanFileSystem::InputFile> input;
    std::array<char, kHeadSize> headBuffer;
    std::string_view head;
    try {
        input.emplace(file);
        head = std::string_view(headBuffer.data(), input->readFully(headBuffer.data(), headBuffer.size()));
    } catch (const support::IoError& failure) {
        warnings("Could not inspect " + documentPath + ": " + failure.what());
        result.readFailed = true;
        return result;
    }
    // A short head is the whole file, whatever size the walk saw.
    const bool complete = head.size() < kHeadSize || sizeBytes <= static_cast<std::int64_t>(head.size());
    const FileType type = detectFileType(head, complete, documentPath);
    result.fileType = type;
    if (type == FileType::OTHER) return result;
    if (type != FileType::TEXT) {
        try {
            result.sourceHash = digestOfRest(head, *input);
        } catch (const support::IoError& failure) {
            warnings("Could not inspect " + documentPath + ": " + failure.what());
            result.readFailed = true;
        }
        return result;
    }

    const auto oversized = [&](std::string_view readSoFar) {
        try {
            result.sourceHash = digestOfRest(readSoFar, *input);
        } catch (const support::IoError& failure) {
            warnings("Could not hash " + documentPath + ": " + failure.what());
            result.readFailed = true;
        }
        warnings("Skipped " + documentPath + ": text file exceeds " + std::to_string(kTextSizeLimit) + " bytes.");
        result.failed = true;
        return result;
    };
    if (type == FileType::TEXT) {
        const auto unreadable = [&](const std::exception& failure) {
            warnings("Could not inspect " + documentPath + ": " + failure.what());
        };
        std::string bytes;
        try {
            // Never more than the limit and one byte, however far the file has
            // grown since the walk: what was read decides, not what the walk saw.
            constexpr std::size_t kMostRead = static_cast<std::size_t>(kTextSizeLimit) + 1;
            bytes.reserve(std::min(
                kMostRead, std::max<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(sizeBytes, 0)),
                                                 head.size())));
            bytes.append(head);
            if (head.size() == kHeadSize) input->readRest(bytes, kMostRead);
            if (bytes.size() > static_cast<std::size_t>(kTextSizeLimit)) return oversized(bytes);
            decodeUtf8(bytes, true);
        } catch (const support::IoError& failure) {
            unreadable(failure);
            result.readFailed = true;
            return result;
        } catch (const MalformedInput& failure) {
            unreadable(failure);
            return result;
        }
        if (!hasAcceptableControlRatio(bytes)) {
            result.fileType = FileType::OTHER;
            return result;
        }
        // The stored size is that of the stored text, so the two always agree.
        result.sizeBytes = static_cast<std::int64_t>(bytes.size());
        result.decodedTextHash = support::Hashing::sha256HexUtf8(bytes);
        result.decodedText = std::move(bytes);
        return result;
    }
    return result;
}

}  // namespace vesk::app
