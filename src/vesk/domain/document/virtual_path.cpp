#include "vesk/domain/document/virtual_path.hpp"

#include "vesk/support/paths.hpp"

namespace vesk::domain {

namespace {
const char* boolText(bool value) { return value ? "true" : "false"; }
}  // namespace

std::string VirtualPath::Input::toString() const {
    return std::string("Input[explicit=") + boolText(isExplicit) + ", project=" + project + ", path=" + path +
           ", hasPathSeparator=" + boolText(hasPathSeparator) + "]";
}

VirtualPath::VirtualPath(std::string project, std::string_view path)
    : project_(std::move(project)), path_(support::PathSupport::normalizePathSeparators(path)) {}

std::string VirtualPath::toString() const {
    std::string text;
    text.reserve(kScheme.size() + project_.size() + 1 + path_.size());
    text.append(kScheme).append(project_).append("/").append(path_);
    return text;
}

VirtualPath::Input VirtualPath::parseInput(std::string_view input) {
    Input parsed;
    // Tested on the raw text, before backslashes change, so the scheme counts only when typed with
    // forward slashes.
    parsed.isExplicit = input.starts_with(kScheme);
    if (parsed.isExplicit) input.remove_prefix(kScheme.size());
    std::string rest = support::PathSupport::normalizePathSeparators(input);
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        // "app" and "app/" both leave the path empty; only hasPathSeparator tells them apart.
        parsed.project = std::move(rest);
    } else {
        parsed.project = rest.substr(0, slash);
        parsed.path = rest.substr(slash + 1);
        parsed.hasPathSeparator = true;
    }
    return parsed;
}

}  // namespace vesk::domain
