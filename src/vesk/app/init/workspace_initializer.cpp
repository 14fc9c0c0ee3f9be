/*
 * Sets up a directory-local workspace by saving an empty configuration under a temporary name and
 * hard-linking it to the final one. The link doubles as the test for an existing file, since a
 * separate check beforehand could be outrun by another process. AlreadyExists carries that case,
 * from the directory step or the link, to the handler that loads the existing configuration and
 * reports it. Other input or output failures during creation become an AppException with the cause
 * attached.
 */
#include "vesk/app/init/workspace_initializer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/config/config_paths.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

// Something already exists where the directory or the file must be created.
class AlreadyExists : public support::IoError {
public:
    using support::IoError::IoError;
};

// Only EEXIST gets its own type, because initialize answers it by looking at what is already
// there; other codes are plain write failures.
[[noreturn]] void throwErrno(const fs::path& path, int error) {
    const std::string message = path.string() + ": " + std::strerror(error);
    if (error == EEXIST) throw AlreadyExists(message);
    throw support::IoError(message);
}

// The empty temporary file of step 4; its name is removed on every path.
class TempName {
public:
    // The temporary file lies in the target's own directory because a hard link cannot cross file
    // systems.
    TempName(const fs::path& directory, const std::string& targetName) {
        std::string pattern = (directory / (targetName + ".XXXXXX.tmp")).string();
        // mkostemps replaces the six X characters in place, so pattern holds the real name
        // afterwards, for example local.yml.a1B2c3.tmp. The 4 is the length of the ".tmp" suffix
        // it must leave alone.
        const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0) throwErrno(directory / targetName, errno);
        ::close(fd);
        path_ = pattern;
    }
    // After a successful link this removes just one of the file's two names, and the content stays
    // under the target. The error_code overload keeps a failed removal from throwing out of a
    // destructor, which may run while another exception unwinds.
    ~TempName() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // A copy would delete the file while the other object still relies on its name.
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An existing directory is no error for create_directories. After a failure, the status tells a
// path occupied by something else, say a plain file named .vesk, from trouble such as missing
// permissions.
void createConfigDirectory(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (!error) return;
    std::error_code ignored;
    const fs::file_status status = fs::status(directory, ignored);
    if (fs::exists(status) && !fs::is_directory(status)) {
        throw AlreadyExists(directory.string() + ": " + error.message());
    }
    throw support::IoError(directory.string() + ": " + error.message());
}

}  // namespace

WorkspaceInitializer::InitResult::InitResult(std::string configFile, bool created, bool hasProjects)
    : configFile_(std::move(configFile)), created_(created), hasProjects_(hasProjects) {}

void WorkspaceInitializer::InitResult::render(OutputFormat format, TextWriter& out) const {
    if (format != OutputFormat::text) throw support::InvalidArgument(kTextOnlyMessage);
    out.line(created_ ? "Directory-local workspace created." : "Directory-local workspace already initialized.");
    out.line("  Config: " + configFile_);
    if (!hasProjects_) out.line("Next: run `vesk project add .` to add a project.");
}

void WorkspaceInitializer::InitResult::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("configFile", configFile_);
    json.field("created", created_);
    json.field("hasProjects", hasProjects_);
    json.endObject();
}

std::string WorkspaceInitializer::InitResult::toString() const {
    return "InitResult[configFile=" + configFile_ + ", created=" + (created_ ? "true" : "false") +
           ", hasProjects=" + (hasProjects_ ? "true" : "false") + "]";
}

// The store is kept by reference and must outlive the initializer. Without a given home directory,
// the user's home is looked up at each initialize call.
WorkspaceInitializer::WorkspaceInitializer(const ConfigStore& configStore) : configStore_(configStore) {}

WorkspaceInitializer::WorkspaceInitializer(const ConfigStore& configStore, fs::path homeDirectory)
    : configStore_(configStore), homeDirectory_(std::move(homeDirectory)) {}

WorkspaceInitializer::InitResult WorkspaceInitializer::initialize(const fs::path& configFile) const {
    const fs::path file = domain::ConfigPaths::normalizedAbsolute(configFile);
    const fs::path configDirectory = file.parent_path();
    const fs::path workspaceDirectory = configDirectory.parent_path();
    const fs::path home =
        domain::ConfigPaths::normalizedAbsolute(homeDirectory_ ? *homeDirectory_ : support::PathSupport::userHomeDirectory());
    // Both sides went through the same normalisation, so they can be compared directly:
    // /home/u/.vesk/local.yml yields /home/u. The refusal comes before anything is created on
    // disk.
    if (workspaceDirectory == home) {
        throw AppException(AppError::Code::INVALID_REQUEST,
                           "Vesk cannot initialize a directory-local workspace in the home directory.",
                           "Run `vesk init` from a project directory.");
    }
    const std::string portable = support::PathSupport::toPortableString(file);
    try {
        createConfigDirectory(configDirectory);
        const TempName temp(configDirectory, file.filename().string());
        // Saving must be finished before the link below, or another process could read a partial
        // configuration under the final name.
        configStore_.save(temp.path(), domain::VeskConfig::empty());
        // A hard link never replaces an existing file, and the name appears
        // only once the content is complete.
        if (::link(temp.path().c_str(), file.c_str()) != 0) throwErrno(file, errno);
        return InitResult(portable, true, false);
    } catch (const AlreadyExists&) {
        // This handler has to stand before the IoError one, its base class, which would otherwise
        // catch the case first.
        std::error_code ignored;
        if (fs::is_regular_file(file, ignored)) {
            // An exception from load leaves initialize unchanged, because handlers of the same try
            // block do not catch what another one throws.
            const domain::VeskConfig existing = configStore_.load(file);
            return InitResult(portable, false, !existing.projects().empty());
        }
        // Reached when the name is taken by something other than a regular file, such as a
        // directory called local.yml, or when .vesk itself is not a directory.
        throw AppException(AppError::Code::CONFIG_ERROR, "Could not initialize directory-local workspace: " + file.string(),
                           "Fix or remove the conflicting path, then retry.", std::current_exception());
    } catch (const support::IoError&) {
        throw AppException(AppError::Code::CONFIG_ERROR, "Could not write Vesk configuration: " + file.string(),
                           "Check file permissions and available disk space, then retry.", std::current_exception());
    }
}

}  // namespace vesk::app
