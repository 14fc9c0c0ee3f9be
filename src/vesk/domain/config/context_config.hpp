// ContextConfig: a context text attached to a path, for one project or (with
// no project) for every project. The constructor normalises and checks the
// path and checks the text; the value is immutable and safe to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/domain/naming/project_name.hpp"

namespace vesk::domain {

class ContextConfig {
public:
    // Throws support::InvalidArgument for a bad path (normalizeAndValidatePath)
    // and then for a blank text ("Context text is required"). The text is kept
    // exactly as given.
    ContextConfig(std::optional<ProjectName> project, std::string_view path, std::string text);

    // "/" or "/" + "/"-separated names without a trailing "/"; backslashes
    // become "/". Throws support::InvalidArgument with the model's messages.
    static std::string normalizeAndValidatePath(std::string_view path);

    const std::optional<ProjectName>& project() const { return project_; }
    const std::string& path() const { return path_; }
    const std::string& text() const { return text_; }

    std::string toString() const;
    bool operator==(const ContextConfig& other) const = default;

private:
    std::optional<ProjectName> project_;
    std::string path_;
    std::string text_;
};

}  // namespace vesk::domain
