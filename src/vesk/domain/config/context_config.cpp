/*
 * Turns a raw context path into its one accepted spelling and rejects whatever cannot be brought
 * to it. The constructor relies on that check, so an instance holds a valid path and a text that
 * is not blank.
 */
#include "vesk/domain/config/context_config.hpp"

#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::domain {

std::string ContextConfig::normalizeAndValidatePath(std::string_view path) {
    if (support::isBlank(path)) throw support::InvalidArgument("Context path is required");
    if (path.find('\0') != std::string_view::npos) throw support::InvalidArgument("Context path must not contain NUL");
    std::string normalized = support::PathSupport::normalizePathSeparators(path);
    if (normalized.front() != '/') throw support::InvalidArgument("Context path must start with '/'");
    // The length test lets the root "/" through, which is its own trailing slash.
    if (normalized.size() >= 2 && normalized.back() == '/') {
        throw support::InvalidArgument("Context path must not end with '/'");
    }
    if (normalized == "/") return normalized;
    // Starts after the leading slash and checks one segment per turn. For "/a//b" the first
    // segment is "a", the second is empty, and the path is refused.
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = normalized.find('/', start);
        const std::string_view segment =
            std::string_view(normalized).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            throw support::InvalidArgument("Context path contains an invalid segment");
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return normalized;
}

ContextConfig::ContextConfig(std::optional<ProjectName> project, std::string_view path, std::string text)
    : project_(std::move(project)), path_(normalizeAndValidatePath(path)), text_(std::move(text)) {
    // Tests the member, because the parameter has already been moved from.
    if (support::isBlank(text_)) throw support::InvalidArgument("Context text is required");
}

std::string ContextConfig::toString() const {
    return "ContextConfig[project=" + (project_ ? project_->value() : std::string("null")) + ", path=" + path_ +
           ", text=" + text_ + "]";
}

}  // namespace vesk::domain
