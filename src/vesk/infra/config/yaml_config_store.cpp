/*
 * Turns a YAML configuration file into a VeskConfig and back, and replaces a file whose content is
 * invalid. Reading goes from bounded bytes through parseYaml to `parse`, which applies defaults
 * and root rules; writing goes from `toYaml` through emitYaml into a temporary file renamed over
 * the target. Both directions ask localWorkspaceRoot whether roots are relative to a workspace, so
 * they must be given the same configuration path. Failures are sorted by type:
 * UnreadableConfiguration leaves the file alone, while another AppException from `load` lets
 * loadOrBackupResetForUpdate copy a regular file aside and then save an empty configuration.
 */
#include "vesk/infra/config/yaml_config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/config/config_paths.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;
using domain::ContextConfig;
using domain::ProjectConfig;
using domain::ProjectName;
using domain::VeskConfig;

constexpr const char* kInvalidRemediation = "Fix the YAML file and retry. A write command will back it up and replace it.";
constexpr const char* kReadRemediation = "Check that the file and its folder are readable, then retry.";
constexpr const char* kWriteRemediation = "Check file permissions and available disk space, then retry.";
// Applied when `include` is absent, null or blank; an explicit empty list stays empty.
constexpr const char* kDefaultInclude = "**/*";

// A broken rule of the file format; its message is the detail users see.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that exists but could not be read: not invalid, so never reset.
class UnreadableConfiguration : public AppException {
public:
    using AppException::AppException;
};

// The file a save replaces: the final target of a link at the path (a
// configuration kept in a dotfiles folder stays a link), else the path.
fs::path saveTarget(const fs::path& path) {
    // Each hop follows one link by hand, so a chain also resolves when its final target does not
    // exist yet. Without this the rename in `save` would replace the link itself.
    fs::path target = path;
    // The bound ends a cycle such as a -> b -> a; the path reached by then is returned.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(target, error))) break;
        const fs::path link = fs::read_symlink(target, error);
        if (error) break;
        target = (link.is_absolute() ? link : target.parent_path() / link).lexically_normal();
    }
    return target;
}

// The exception type matters: `load` turns an IoError into UnreadableConfiguration, which rules
// out a reset of the file.
[[noreturn]] void throwErrno(const std::string& what, int error) {
    throw support::IoError(what + ": " + std::strerror(error));
}

// Sole owner of a descriptor, closed on scope exit. A negative value is accepted, so the result of
// ::open can be wrapped first and tested afterwards through `get`.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is seen; the destructor then does nothing.
    void close(const fs::path& path) {
        const int fd = fd_;
        // Cleared before ::close, so a throw below cannot lead the destructor to close the same
        // number again, which might by then belong to another file.
        fd_ = -1;
        if (::close(fd) != 0) throwErrno(path.string(), errno);
    }

private:
    int fd_;
};

// Reads the whole file, refusing one that could not hold the YAML reader's
// code-point limit (a code point takes at most 4 bytes, plus a byte-order mark).
std::string readBounded(const fs::path& path, std::size_t maxCodePoints) {
    // With a limit of 100 code points this allows 403 bytes. It is a coarse bound on memory;
    // YamlTreeBuilder::build counts the exact code points later.
    const std::size_t maxBytes = maxCodePoints * 4 + 3;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno(path.string(), errno);
    std::string text;
    std::vector<char> buffer(64 * 1024);
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any byte was read, so the read is simply repeated.
            if (errno == EINTR) continue;
            throwErrno(path.string(), errno);
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // Tested after each chunk, so at most about one buffer beyond the limit is held, and a
        // file that grows while being read is still stopped.
        if (text.size() > maxBytes) {
            throw YamlError("the text is longer than " + std::to_string(maxCodePoints) + " code points");
        }
    }
    return text;
}

// ::write may take fewer bytes than asked: of 10 bytes it may accept 4, and the next round offers
// the other 6. Returning normally means that everything was accepted.
void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(path.string(), errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A new, empty file beside the target named target + "." + unique + ".tmp".
// The name is removed when the object goes, unless it was moved away.
class TempFile {
public:
    // The file is created in the target's own folder because ::rename cannot cross file systems.
    TempFile(const fs::path& directory, const std::string& targetName) {
        std::string pattern = (directory / (targetName + ".XXXXXX.tmp")).string();
        // mkostemps replaces the six X in place, so `pattern` ends up holding the real name. The 4
        // is the length of the suffix `.tmp`, which has to stay as it is.
        const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0) throwErrno((directory / targetName).string() + " (temporary file)", errno);
        fd_ = std::make_unique<FileDescriptor>(fd);
        path_ = pattern;
    }
    ~TempFile() {
        fd_.reset();
        std::error_code ignored;
        // An empty path_ means that moveOnto already gave the file away. Errors are dropped
        // because a destructor must not throw.
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const fs::path& path() const { return path_; }

    // To be called once, before moveOnto, because it closes the descriptor. The fsync comes first
    // so that the rename does not publish a name whose bytes have not reached the disk.
    void write(std::string_view text) {
        writeAll(fd_->get(), text, path_);
        if (::fsync(fd_->get()) != 0) throwErrno(path_.string(), errno);
        fd_->close(path_);
    }

    void moveOnto(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno(target.string(), errno);
        // The temporary name no longer exists, so the destructor must not try to remove it.
        path_.clear();
    }

private:
    std::unique_ptr<FileDescriptor> fd_;
    fs::path path_;
};

// Copies `from` to a new file `to`; never replaces an existing file and
// removes a partial copy it made.
void copyNoOverwrite(const fs::path& from, const fs::path& to) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwErrno(from.string(), errno);
    // O_EXCL makes an existing `to` fail with EEXIST. The open stays outside the try block, since
    // the handler unlinks `to` and would otherwise delete a file this call did not create.
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) throwErrno(to.string(), errno);
    try {
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno(from.string(), errno);
            }
            if (n == 0) break;
            writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), to);
        }
        // A failing flush or close counts as a failed copy, because the caller replaces the
        // original once this function returns.
        if (::fsync(out.get()) != 0) throwErrno(to.string(), errno);
        out.close(to);
    } catch (...) {
        ::unlink(to.c_str());
        throw;
    }
}

// ---- reading ---------------------------------------------------------------

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// The value under `key`; nullptr when absent, null, or a blank string.
const YamlNode* valueOf(const YamlNode& mapping, std::string_view key) {
    const YamlNode* value = mapping.find(key);
    if (!value || value->kind() == YamlNode::Kind::Null) return nullptr;
    // A quoted blank such as `name: "  "` counts as missing, so requiredText reports the key as
    // required instead of passing on an empty name.
    if (value->kind() == YamlNode::Kind::String && support::isBlank(value->text())) return nullptr;
    return value;
}

// The node kind decides, not the look of the text: an unquoted `name: 123` is an integer and is
// refused, while `name: "123"` passes. The text is returned untrimmed.
std::string requiredText(const YamlNode& mapping, std::string_view key) {
    const YamlNode* value = valueOf(mapping, key);
    if (!value) throw FormatError(quoted(key) + " is required");
    if (value->kind() != YamlNode::Kind::String) throw FormatError(quoted(key) + " must be a string");
    return value->text();
}

// Same type rule as requiredText, but a missing, null or blank value gives nullopt; for a context
// entry that means no project.
std::optional<std::string> optionalText(const YamlNode& mapping, std::string_view key) {
    const YamlNode* value = valueOf(mapping, key);
    if (!value) return std::nullopt;
    if (value->kind() != YamlNode::Kind::String) throw FormatError(quoted(key) + " must be a string");
    return value->text();
}

// The fallback stands in for a missing value only: `[]` gives an empty list. Entries are checked
// one by one, and an unquoted 5 or an empty item is refused because neither is a string.
std::vector<std::string> stringList(const YamlNode& mapping, std::string_view key,
                                    const std::vector<std::string>& fallback) {
    const YamlNode* value = valueOf(mapping, key);
    if (!value) return fallback;
    if (value->kind() != YamlNode::Kind::Sequence) throw FormatError(quoted(key) + " must be a list");
    std::vector<std::string> items;
    for (const YamlNodePtr& item : value->items()) {
        if (item->kind() != YamlNode::Kind::String) throw FormatError(quoted(key) + " entries must be strings");
        items.push_back(item->text());
    }
    return items;
}

// A missing value means true, for both flags read through here. Comparing with "true" is enough
// because parsed Boolean nodes hold either `true` or `false`.
bool boolean(const YamlNode& mapping, std::string_view key) {
    const YamlNode* value = valueOf(mapping, key);
    if (!value) return true;
    if (value->kind() != YamlNode::Kind::Boolean) throw FormatError(quoted(key) + " must be a boolean");
    return value->text() == "true";
}

const std::vector<YamlNodePtr>& entryList(const YamlNode& mapping, std::string_view key) {
    // Static, so that the returned reference stays valid when the key is absent.
    static const std::vector<YamlNodePtr> none;
    const YamlNode* value = valueOf(mapping, key);
    if (!value) return none;
    if (value->kind() != YamlNode::Kind::Sequence) throw FormatError(quoted(key) + " must be a list");
    return value->items();
}

// A JSON number taken through its exact decimal value; a fraction or a value
// outside the 32-bit range is refused.
int exactInt32(const std::string& number) {
    // Works on the decimal digits instead of a double, so nothing is rounded. "1.50e1" gives the
    // digits "150" and the exponent -2 + 1 = -1; one trailing zero is dropped, leaving 15. The
    // text must match the grammar of isJsonNumber, which parsed Integer and Float nodes do.
    std::string_view text = number;
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const std::size_t expAt = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, expAt);
    const std::size_t dot = mantissa.find('.');
    std::string digits(mantissa.substr(0, dot));
    long long exponent = 0;
    if (dot != std::string_view::npos) {
        digits += mantissa.substr(dot + 1);
        exponent -= static_cast<long long>(mantissa.size() - dot - 1);
    }
    if (expAt != std::string_view::npos) {
        std::string_view exp = text.substr(expAt + 1);
        const bool expNegative = exp.starts_with('-');
        if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
        long long value = 0;
        for (const char c : exp) value = std::min(value * 10 + (c - '0'), 100'000'000LL);  // capped: far out of range
        exponent += expNegative ? -value : value;
    }
    // Afterwards the first digit is nonzero, or nothing is left because the number was a zero such
    // as -0 or 0.0e5.
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) return 0;
    // Each step divides by ten, which is exact only when the last digit is 0: 1.5 has the digits
    // 15 and exponent -1, and fails on the 5. The nonzero first digit stops the loop before
    // `digits` runs empty.
    for (; exponent < 0; ++exponent) {
        if (digits.back() != '0') throw FormatError("configuration version " + number + " is not an integer");
        digits.pop_back();
    }
    // 2147483647 has ten digits, so a longer number is out of range. Checking before the zeros are
    // appended keeps 1e100000000 from building a huge string and std::stoll from overflowing.
    if (static_cast<long long>(digits.size()) + exponent > 10) {
        throw FormatError("configuration version " + number + " is outside the integer range");
    }
    digits.append(static_cast<std::size_t>(exponent), '0');
    const long long value = (negative ? -1 : 1) * std::stoll(digits);
    // Ten digits can still be too large: 3000000000 gets this far and is refused here.
    if (value < INT32_MIN || value > INT32_MAX) {
        throw FormatError("configuration version " + number + " is outside the integer range");
    }
    return static_cast<int>(value);
}

fs::path resolveProjectRoot(const std::string& text, const std::optional<fs::path>& localRoot) {
    // File system calls take C strings and would stop at the NUL, acting on a shorter path than
    // the one checked here.
    if (text.find('\0') != std::string::npos) throw FormatError("Nul character not allowed: " + text);
    if (localRoot) {
        if (text != "." && !text.starts_with("./")) {
            throw FormatError("Directory-local project root must be `.` or start with `./`: " + text);
        }
        // The prefix test alone would let `./../other` through; resolving the text against the
        // workspace first exposes the step outside.
        fs::path resolved = domain::ConfigPaths::normalizedAbsolute(*localRoot / text);
        if (!domain::ConfigPaths::isAtOrBelow(*localRoot, resolved)) {
            throw FormatError("Directory-local project root must stay within the workspace: " + text);
        }
        return resolved;
    }
    // Only a bare `~` or one followed by a slash or backslash counts as home; `~name` is refused
    // because it is not absolute either.
    const bool home = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
    if (!home && !fs::path(text).is_absolute()) {
        throw FormatError("Project root in configuration must be absolute or start with `~`: " + text);
    }
    return support::PathSupport::resolveUserPath(text);
}

VeskConfig parse(const YamlNodePtr& root, const fs::path& configFile) {
    // An empty file yields no root node and a lone `null` yields a Null one; both mean an empty
    // configuration, not an error.
    if (!root || root->kind() == YamlNode::Kind::Null) return VeskConfig::empty();
    if (root->kind() != YamlNode::Kind::Mapping) throw FormatError("configuration root must be a mapping");
    const std::optional<fs::path> localRoot = YamlConfigStore::localWorkspaceRoot(configFile);

    std::vector<ProjectConfig> projects;
    for (const YamlNodePtr& entry : entryList(*root, "projects")) {
        if (entry->kind() != YamlNode::Kind::Mapping) throw FormatError("project entry must be a mapping");
        ProjectName name(requiredText(*entry, "name"));
        fs::path projectRoot = resolveProjectRoot(requiredText(*entry, "root"), localRoot);
        std::vector<std::string> include = stringList(*entry, "include", {kDefaultInclude});
        std::vector<std::string> exclude = stringList(*entry, "exclude", {});
        const bool defaultSearch = boolean(*entry, "default-search");
        const bool ignoreFiles = boolean(*entry, "ignore-files");
        projects.emplace_back(std::move(name), projectRoot, include, exclude, defaultSearch, ignoreFiles);
    }

    // A later entry with the same (project, path) replaces the earlier one in its place.
    std::vector<ContextConfig> contexts;
    for (const YamlNodePtr& entry : entryList(*root, "context")) {
        if (entry->kind() != YamlNode::Kind::Mapping) throw FormatError("context entry must be a mapping");
        std::optional<ProjectName> project;
        if (auto text = optionalText(*entry, "project")) project.emplace(*text);
        const std::string path = requiredText(*entry, "path");
        ContextConfig context(std::move(project), path, requiredText(*entry, "text"));
        // The key is taken from the built context, so entries are compared in the form the model
        // holds. If the first and third of three entries share a key, the result is the third
        // followed by the second.
        const YamlConfigStore::ContextKey key{context.project(), context.path()};
        bool replaced = false;
        for (ContextConfig& existing : contexts) {
            if (YamlConfigStore::ContextKey{existing.project(), existing.path()} == key) {
                existing = std::move(context);
                replaced = true;
                break;
            }
        }
        if (!replaced) contexts.push_back(std::move(context));
    }

    // A missing version means 1. Float nodes are passed on to exactInt32 because 1.0 and 1e0 parse
    // as floats yet equal an integer.
    int version = 1;
    if (const YamlNode* value = valueOf(*root, "version")) {
        if (value->kind() != YamlNode::Kind::Integer && value->kind() != YamlNode::Kind::Float) {
            throw FormatError("configuration version must be the integer 1");
        }
        version = exactInt32(value->text());
    }
    return VeskConfig(version, std::move(projects), std::move(contexts));
}

// ---- writing ---------------------------------------------------------------

std::string projectRootForYaml(const fs::path& root, const std::optional<fs::path>& localRoot) {
    // Mirror of resolveProjectRoot: a named workspace stores the full path, while a
    // directory-local one at /w stores `.` for /w itself and `./sub` for /w/sub, the forms the
    // reader accepts.
    if (!localRoot) return support::PathSupport::normalizePathSeparators(root.string());
    const std::optional<std::string> relative = domain::ConfigPaths::relativePortable(*localRoot, root);
    if (!relative) {
        // `save` passes an AppException on unchanged, so its caller sees this code and remediation
        // instead of the general write error.
        throw AppException(AppError::Code::INVALID_REQUEST,
                           "Directory-local project root must stay within the workspace: " + root.string(),
                           "Choose the workspace directory or one of its descendants.");
    }
    return relative->empty() ? "." : "./" + *relative;
}

YamlNodePtr stringSequence(const std::vector<std::string>& items) {
    std::vector<YamlNodePtr> nodes;
    for (const std::string& item : items) nodes.push_back(YamlNode::string(item));
    return YamlNode::sequence(std::move(nodes));
}

// Writes the fields out in a fixed order, including those that hold defaults. A context without a
// project gets an explicit null, which valueOf reads back as absent.
YamlNodePtr toYaml(const VeskConfig& config, const fs::path& configFile) {
    const std::optional<fs::path> localRoot = YamlConfigStore::localWorkspaceRoot(configFile);
    std::vector<YamlNodePtr> projects;
    for (const ProjectConfig& project : config.projects()) {
        projects.push_back(YamlNode::mapping({
            {"name", YamlNode::string(project.name().value())},
            {"root", YamlNode::string(projectRootForYaml(project.root(), localRoot))},
            {"include", stringSequence(project.include())},
            {"exclude", stringSequence(project.exclude())},
            {"default-search", YamlNode::boolean(project.defaultSearch())},
            {"ignore-files", YamlNode::boolean(project.ignoreFiles())},
        }));
    }
    std::vector<YamlNodePtr> contexts;
    for (const ContextConfig& context : config.context()) {
        contexts.push_back(YamlNode::mapping({
            {"project", context.project() ? YamlNode::string(context.project()->value()) : YamlNode::null()},
            {"path", YamlNode::string(context.path())},
            {"text", YamlNode::string(context.text())},
        }));
    }
    return YamlNode::mapping({
        {"version", YamlNode::integer(config.version())},
        {"projects", YamlNode::sequence(std::move(projects))},
        {"context", YamlNode::sequence(std::move(contexts))},
    });
}

// gmtime_r fills a local struct, where gmtime would share a static one between threads. With a
// four-digit year the stamp has 16 characters, well within the buffer; its resolution is one
// second.
std::string utcStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return buffer;
}

}  // namespace

YamlConfigStore::YamlConfigStore() : YamlConfigStore([] { return std::chrono::system_clock::now(); }) {}

YamlConfigStore::YamlConfigStore(Clock clock) : clock_(std::move(clock)) {}

// Decided by the names in the path: /w/.vesk/local.yml gives /w. Normalizing first lets a relative
// path give an absolute root.
std::optional<fs::path> YamlConfigStore::localWorkspaceRoot(const fs::path& configFile) {
    const fs::path file = domain::ConfigPaths::normalizedAbsolute(configFile);
    if (file.filename() == "local.yml" && file.parent_path().filename() == ".vesk") {
        return file.parent_path().parent_path();
    }
    return std::nullopt;
}

std::string YamlConfigStore::toYamlText(const fs::path& configFile, const VeskConfig& config) {
    return emitYaml(*toYaml(config, domain::ConfigPaths::normalizedAbsolute(configFile)));
}

VeskConfig YamlConfigStore::load(const fs::path& configFile) const {
    const fs::path path = domain::ConfigPaths::normalizedAbsolute(configFile);
    try {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        // Comes before the error test because a missing path can set `error` as well. fs::status
        // follows links, so a dangling link also loads as an empty configuration.
        if (status.type() == fs::file_type::not_found) return VeskConfig::empty();
        if (error || status.type() != fs::file_type::regular) {
            throw FormatError("configuration is not a readable file");
        }
        const YamlReadLimits limits;
        std::string text;
        // The inner try separates failing to get the bytes from failing to understand them; only
        // the second may lead to a reset.
        try {
            if (::access(path.c_str(), R_OK) != 0) throwErrno(path.string(), errno);
            text = readBounded(path, limits.maxCodePoints);
        } catch (const support::IoError&) {
            throw UnreadableConfiguration(AppError::Code::CONFIG_ERROR,
                                          "Could not read Vesk configuration: " + path.string(), kReadRemediation,
                                          std::current_exception());
        }
        return parse(parseYaml(text, limits), path);
    } catch (const UnreadableConfiguration&) {
        // Passed on as it is: by this type loadOrBackupResetForUpdate knows that it must not reset
        // the file.
        throw;
    } catch (const std::exception&) {
        // Other failures, from a syntax error to a value that a domain type refuses, are reported
        // as an invalid file, with the cause kept inside.
        throw AppException(AppError::Code::CONFIG_ERROR, "Invalid Vesk configuration: " + path.string(),
                           kInvalidRemediation, std::current_exception());
    }
}

void YamlConfigStore::save(const fs::path& configFile, const VeskConfig& config) const {
    const fs::path path = domain::ConfigPaths::normalizedAbsolute(configFile);
    try {
        const fs::path target = saveTarget(path);
        fs::create_directories(target.parent_path());
        TempFile temp(target.parent_path(), target.filename().string());
        // Built only once the temporary file exists, so a refused root leaves
        // the configuration file untouched and the temporary file removed.
        const std::string text = emitYaml(*toYaml(config, path));
        temp.write(text);
        temp.moveOnto(target);
    } catch (const AppException&) {
        throw;
    } catch (const std::exception&) {
        throw AppException(AppError::Code::CONFIG_ERROR, "Could not write Vesk configuration: " + path.string(),
                           kWriteRemediation, std::current_exception());
    }
}

// Tries the stamped name ending in .bak, then the same with .1, .2 and so on, since two resets
// within one second share a stamp. symlink_status does not follow links, so a dangling link also
// counts as taken.
fs::path YamlConfigStore::nextBackup(const fs::path& configFile) const {
    const std::string base = configFile.filename().string() + ".invalid-" + utcStamp(clock_()) + ".bak";
    fs::path candidate = configFile.parent_path() / base;
    for (int counter = 1;; ++counter) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(candidate, error);
        if (status.type() == fs::file_type::not_found) return candidate;
        // A path whose state is unknown must not pass for a free name, and skipping it could
        // repeat the same error without end.
        if (error) throwErrno(candidate.string(), error.value());
        candidate = configFile.parent_path() / (base + "." + std::to_string(counter));
    }
}

// Returns what `load` gives when that succeeds; a missing file loads as empty and nothing is
// written. For invalid content the order is fixed: backup, then the empty file, then log and
// notice, so neither message announces a reset that failed.
VeskConfig YamlConfigStore::loadOrBackupResetForUpdate(const fs::path& configFile, const Notice& notice) const {
    const fs::path path = domain::ConfigPaths::normalizedAbsolute(configFile);
    try {
        return load(path);
    } catch (const UnreadableConfiguration&) {
        throw;
    } catch (const AppException& loadError) {
        std::error_code ignored;
        // A folder or other special file cannot be backed up by copying, so the load error goes
        // out and nothing is replaced.
        if (!fs::is_regular_file(path, ignored)) throw;
        fs::path backup;
        try {
            backup = nextBackup(path);
            copyNoOverwrite(path, backup);
        } catch (const std::exception&) {
            // The invalid file stays in place; the copy failure travels nested in the load error.
            std::throw_with_nested(loadError);
        }
        // Reached only after the backup was completely written. If saving fails, its exception
        // leaves both the backup and the invalid file in place.
        save(path, VeskConfig::empty());
        static const Logger logger("YamlConfigStore");
        logger.warn("{} Backed up to {} and replaced by an empty configuration.", loadError.error().message,
                    backup.string());
        // The reset drops every project the file listed, and the next scan
        // their documents: the user hears of it, not only the log.
        if (notice) {
            notice("Warning: " + loadError.error().message + "\nIts content was backed up to " + backup.string() +
                   " and replaced by an empty configuration: the projects it listed are no longer configured.");
        }
        return VeskConfig::empty();
    }
}

}  // namespace vesk::infra
