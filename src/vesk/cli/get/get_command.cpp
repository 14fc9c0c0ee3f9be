/*
 * Turns a list of targets into stored documents, in the order given, and emits them as one result.
 * call() checks the options and loads the configuration, then resolveTarget() picks the lookup by
 * DocID, virtual path or filesystem path. Whatever a lookup finds goes to addDocument(), which
 * delivers, skips or fails it. The counters kept along the way decide the exit code. The lookups
 * use config_, databaseFile_, invocation_ and byteLimit_, so call() must fill these before it
 * resolves the first target.
 */
#include "vesk/cli/get/get_command.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "vesk/app/common/display_format.hpp"
#include "vesk/app/system/ignore/glob_matcher.hpp"
#include "vesk/cli/parser/command_line.hpp"
#include "vesk/domain/config/glob_syntax.hpp"
#include "vesk/domain/document/document_path.hpp"
#include "vesk/domain/document/file_type.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::cli {
namespace {

using app::DocumentRead;

constexpr const char* kSizeSyntax = "`--max-size` must be bytes or a value such as 10KB or 2MiB.";
constexpr const char* kSizeTooLarge = "`--max-size` is too large.";
constexpr const char* kExpectedPath = "Expected vesk://project/path or project/path";

// The whole text has to be one number. from_chars stops at the first foreign character, so "12x"
// leaves end short of the text and is refused, as are an empty text, "+5" and values beyond 32
// bits. "-5" converts here and is turned down by validate(). The parser rewraps the
// ConversionException as a usage error that names the option.
std::int32_t parseInt(const std::string& text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw ConversionException("'" + text + "' is not an int");
    }
    return value;
}

// Changes only the bytes A to Z and does not depend on the locale, so the bytes of multi-byte
// UTF-8 characters pass through untouched.
std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string statusWord(domain::ExtractionStatus status) { return lowerAscii(domain::name(status)); }

// Case is ignored by matching lower-cased pattern and path.
class CaseInsensitiveGlob {
public:
    explicit CaseInsensitiveGlob(std::string_view pattern)
        : matcher_(app::GlobMatcher::compile(support::toLowerRoot(pattern))) {}
    bool matches(std::string_view path) const {
        // Most paths have nothing to lower: ASCII without capitals is its own lower case.
        const bool lower = std::all_of(path.begin(), path.end(), [](char c) {
            // The cast matters where char is signed: a byte of 0x80 or above would be negative
            // there and pass for ASCII.
            return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
        });
        return lower ? matcher_.matches(path) : matcher_.matches(support::toLowerRoot(path));
    }

private:
    app::GlobMatcher matcher_;
};

}  // namespace

std::string GetCommand::Item::toString() const {
    return "Item[virtualPath=" + virtualPath + ", body=" + body + ", context=" + context + "]";
}

void GetCommand::Item::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("virtualPath", virtualPath);
    json.field("body", body);
    json.field("context", context);
    json.endObject();
}

void GetCommand::Result::render(app::OutputFormat format, app::TextWriter& out) const {
    switch (format) {
        case app::OutputFormat::text: renderDocuments(out, false); return;
        case app::OutputFormat::json: renderJson(out, "Could not render get results as JSON."); return;
        case app::OutputFormat::csv: renderCsv(out); return;
        case app::OutputFormat::md: renderDocuments(out, true); return;
        // Items built for this format have an empty body and context, see addDocument(), so the
        // path is all there is to print.
        case app::OutputFormat::paths:
            for (const Item& item : items_) out.line(item.virtualPath);
            return;
    }
}

// The columns run path, context, body, while the JSON fields put the body second. The header line
// and the row expression must keep the same order.
void GetCommand::Result::renderCsv(app::TextWriter& out) const {
    out.line("virtualPath,context,body");
    for (const Item& item : items_) {
        out.line(app::DisplayFormat::csvCell(item.virtualPath) + "," + app::DisplayFormat::csvCell(item.context) + "," +
                 app::DisplayFormat::csvCell(item.body));
    }
}

// Text output names the documents only when there are at least two, so a single one prints without
// a banner. Markdown gives a heading to every item and wraps the body in a fence.
void GetCommand::Result::renderDocuments(app::TextWriter& out, bool markdown) const {
    for (const Item& item : items_) {
        if (markdown) {
            out.line("### " + item.virtualPath);
            out.line("");
        } else if (items_.size() >= 2) {
            out.line("==> " + item.virtualPath + " <==");
        }
        if (!support::isBlank(item.context)) {
            out.line("Context: " + item.context);
            out.line("");
        }
        if (markdown) out.line("```text");
        out << item.body;
        // A body that already ends in a line break gets no second one, while an empty body yields
        // one blank line. In Markdown this also keeps the closing fence on a line of its own.
        if (!item.body.ends_with('\n')) out.line("");
        if (markdown) {
            out.line("```");
            out.line("");
        }
    }
    out.flush();
}

void GetCommand::Result::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("items");
    json.beginArray();
    for (const Item& item : items_) item.writeJson(json);
    json.endArray();
    json.endObject();
}

std::string GetCommand::Result::toString() const {
    std::string text = "Result[items=[";
    for (std::size_t i = 0; i < items_.size(); ++i) text += (i > 0 ? ", " : "") + items_[i].toString();
    return text + "]]";
}

// Only references are kept, so all three collaborators must outlive the command.
GetCommand::GetCommand(const app::ConfigStore& configStore, app::DocumentReader& workspaceIndex,
                       const app::ActiveWorkspace& workspace)
    : configStore_(configStore), workspaceIndex_(workspaceIndex), workspace_(workspace) {}

// The setters capture this object and write to its fields while the command line is parsed. The
// command therefore has to stay alive and in place as long as the spec is used, and call() may run
// only after parsing.
void GetCommand::declare(CommandSpec& spec) {
    spec.description({"Resolve targets and return indexed document content.",
                      "Resolve targets as DocID, virtual/project path, then indexed filesystem path; globs are "
                      "supported."});
    PositionalSpec targets;
    targets.paramLabel = "<targets>";
    targets.description = {"Mixed @docid, vesk://project/path, project/path, or filesystem paths."};
    targets.minArity = 1;
    // The parser takes a negative maximum as unbounded, so every further positional is appended to
    // targets_.
    targets.maxArity = -1;
    targets.setValue = [this](const std::string& text) { targets_.push_back(text); };
    spec.addPositional(std::move(targets));

    spec.addOption(OptionSpec::value({"--start-line"}, "<line>",
                                     {"First line for every target, at least 1; conflicts with --format=paths."},
                                     [this](const std::string& text) { startLine_ = parseInt(text); }));
    spec.addOption(OptionSpec::value({"--max-lines"}, "<num>",
                                     {"Maximum lines per target, at least 1; conflicts with --format=paths."},
                                     [this](const std::string& text) { maxLines_ = parseInt(text); }));
    spec.addOption(OptionSpec::flag({"--line-number"}, {"Include line numbers; conflicts with --format=paths."},
                                    lineNumber_));
    // The size is kept as text here and parsed in call(), so a malformed value is reported only
    // once the whole command line has been read.
    OptionSpec maxSize = OptionSpec::value(
        {"--max-size"}, "<filesize>",
        {"Skip larger document content without failing (default: ${DEFAULT-VALUE} bytes).",
         "Bare values are bytes; units: B, KB, KiB, MB, MiB, GB, GiB."},
        maxSize_);
    // This is the same constant that call() falls back to when the option is absent, which keeps
    // the documented default and the real one equal.
    maxSize.defaultValue = std::to_string(kDefaultMaxSize);
    spec.addOption(std::move(maxSize));
    OptionSpec format = OptionSpec::value(
        {"-f", "--format"}, "<format>",
        {"Output format: ${COMPLETION-CANDIDATES} (default: ${DEFAULT-VALUE}).",
         "The paths format returns resolved Virtual Paths only and conflicts with line options."},
        [this](const std::string& text) {
            const std::optional<app::OutputFormat> parsed = app::parseOutputFormat(text);
            // The names in this message and in completionCandidates are written out by hand, so a
            // format added to parseOutputFormat() has to be added in both places.
            if (!parsed) throw ConversionException("expected one of text, json, csv, md, paths but was '" + text + "'");
            format_ = *parsed;
        });
    format.defaultValue = "text";
    format.completionCandidates = {"text", "json", "csv", "md", "paths"};
    spec.addOption(std::move(format));
}

// Option errors come first, before the workspace is selected or the configuration loaded, so a
// wrong call throws without producing output. Problems with single targets do not throw; they are
// counted, and the loop goes on to the next target.
int GetCommand::call() {
    validate();
    byteLimit_ = parseFileSize(maxSize_.value_or(std::to_string(kDefaultMaxSize)), &spec());
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    config_ = configStore_.load(selection.configFile());
    databaseFile_ = selection.dbFile();
    invocation_ = &invocation();
    // The per-run state is reset so that counts and items of an earlier call cannot leak into this
    // one.
    items_.clear();
    delivered_ = 0;
    failed_ = 0;
    for (const std::string& target : targets_) resolveTarget(target);
    // The result is emitted even when no item was found. The exchange hands the items over and
    // leaves items_ as a valid empty vector.
    invocation_->emit(std::make_shared<Result>(std::exchange(items_, {})), format_);
    if (failed_ == 0) return 0;
    // Nothing delivered gives 1 and a mixed outcome gives 3. With one document found and one
    // target missing, delivered_ is 1 and failed_ is 1, so the code is 3.
    return delivered_ == 0 ? 1 : 3;
}

void GetCommand::validate() const {
    if (format_ == app::OutputFormat::paths && (startLine_ || maxLines_ || lineNumber_)) {
        throw ParameterException(
            "`--format=paths` cannot be used with `--start-line`, `--max-lines`, or `--line-number`.", &spec());
    }
    if (startLine_ && *startLine_ < 1) throw ParameterException("`--start-line` must be at least 1.", &spec());
    if (maxLines_ && *maxLines_ < 1) throw ParameterException("`--max-lines` must be at least 1.", &spec());
}

// Splits the stripped text into leading digits and a unit. "10KB" gives the digits 10 and the unit
// "kb", hence 10000, and "2MiB" gives 2097152. The unit must match exactly, so "10 KB" and "1.5MB"
// are syntax errors, as are a missing text and "-5", which have no leading digit.
std::int64_t GetCommand::parseFileSize(const std::optional<std::string>& text, const CommandSpec* spec) {
    const std::string value = support::strip(text.value_or(""));
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    const std::string unit = lowerAscii(std::string_view(value).substr(digits));
    struct Unit {
        const char* name;
        std::int64_t factor;
    };
    // The names are lower case because the unit was lowered before the search. The empty name
    // makes a bare number count as bytes.
    static constexpr Unit kUnits[] = {{"", 1},          {"b", 1},           {"kb", 1000},
                                      {"kib", 1024},    {"mb", 1000000},    {"mib", 1048576},
                                      {"gb", 1000000000}, {"gib", 1073741824}};
    const Unit* found = nullptr;
    for (const Unit& candidate : kUnits) {
        if (unit == candidate.name) found = &candidate;
    }
    if (digits == 0 || found == nullptr) throw ParameterException(kSizeSyntax, spec);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + digits, number);
    // Only digits reach from_chars, so a number too long for 64 bits gets its own message instead
    // of the syntax one.
    if (error == std::errc::result_out_of_range) throw ParameterException(kSizeTooLarge, spec);
    if (error != std::errc() || end != value.data() + digits) throw ParameterException(kSizeSyntax, spec);
    if (number < 1) throw ParameterException("`--max-size` must be at least 1 byte.", spec);
    // Dividing the maximum instead of multiplying first keeps the check itself from overflowing.
    // For "gb" the quotient is 9223372036, so 9223372036GB is accepted and 9223372037GB is
    // refused.
    if (number > std::numeric_limits<std::int64_t>::max() / found->factor) throw ParameterException(kSizeTooLarge, spec);
    return number * found->factor;
}

bool GetCommand::containsGlob(std::string_view text) { return text.find_first_of("*?{[") != std::string_view::npos; }

std::string GetCommand::selectLines(std::string body, std::optional<std::int32_t> startLine,
                                    std::optional<std::int32_t> maxLines, bool lineNumber) {
    if (!startLine && !maxLines && !lineNumber) return body;
    const std::vector<std::string> lines = app::DisplayFormat::splitLines(body);
    // Clamping to the line count keeps end - first below from wrapping around when the start lies
    // past the end.
    const std::size_t first = std::min(lines.size(), static_cast<std::size_t>(startLine.value_or(1) - 1));
    std::size_t end = lines.size();
    if (maxLines && static_cast<std::size_t>(*maxLines) < end - first) end = first + static_cast<std::size_t>(*maxLines);
    // A start past the last line gives an empty text rather than a failure, so the target still
    // counts as delivered.
    if (first >= end) return "";
    std::string window;
    if (lineNumber) {
        const std::vector<std::optional<std::string>> selected(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                                               lines.begin() + static_cast<std::ptrdiff_t>(end));
        window = app::DisplayFormat::lineNumbers(selected, static_cast<std::int32_t>(first + 1));
    } else {
        for (std::size_t i = first; i < end; ++i) window += (i > first ? "\n" : "") + lines[i];
    }
    return window + "\n";
}

void GetCommand::resolveTarget(const std::string& target) {
    if (support::isBlank(target)) return fail("Target must not be blank.");
    if (target.starts_with('@')) return resolveDocId(target);
    const domain::VirtualPath::Input input = domain::VirtualPath::parseInput(target);
    if (input.isExplicit) return resolveVirtualPath(target, input);
    if (!input.hasPathSeparator || input.project.empty()) return resolveFilesystemPath(target);
    if (config_->projectByCanonicalName(input.project)) return resolveVirtualPath(target, input);
    resolveFilesystemPath(target);
}

// Accepts "@" and exactly six lower-case hex digits, seven characters in all, so "@A1B2C3" is
// refused before the database is asked. The loop starts at 1 because the caller has already seen
// the "@".
void GetCommand::resolveDocId(const std::string& target) {
    bool wellFormed = target.size() == 7;
    for (std::size_t i = 1; wellFormed && i < target.size(); ++i) {
        const char c = target[i];
        wellFormed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!wellFormed) return fail("DocID must look like @a1b2c3");
    std::vector<DocumentRead> found =
        workspaceIndex_.findReadyDocumentsByDocId(databaseFile_, target, bodyReadLimit());
    if (found.empty()) return fail("Document not found: " + target);
    // Several documents can share one DocID. None is chosen then: the candidates are listed by
    // virtual path, and the target counts as one failure.
    if (found.size() > 1) {
        std::string message = "Ambiguous DocID " + target + ". Use a full Virtual Path:";
        for (const DocumentRead& candidate : found) {
            message += std::string(support::kLineSeparator) + "  " + candidate.virtualPath();
        }
        return fail(message);
    }
    addDocument(std::move(found.front()));
}

void GetCommand::resolveVirtualPath(const std::string& target, const domain::VirtualPath::Input& input) {
    // resolveTarget() has already checked the project and separator of a short-form target, but an
    // empty path can still arrive here in either form.
    if (input.project.empty() || !input.hasPathSeparator || input.path.empty()) return fail(kExpectedPath);
    const std::optional<domain::ProjectConfig> project = config_->projectByCanonicalName(input.project);
    // Only explicit targets can fail here, because the short form comes this way only after its
    // project was found.
    if (!project) return fail("Project not found: " + input.project);
    std::string path;
    try {
        // From here on the value returned by DocumentPath is used, not the typed text, both for
        // the exact lookup and as the pattern.
        path = domain::DocumentPath(input.path).value();
    } catch (const support::InvalidArgument& failure) {
        return fail(failure.what());
    }
    if (!containsGlob(path)) return readDocument(*project, path);

    // The optional lets construction happen inside the try block while the matcher lives on for
    // the lookup below.
    std::optional<CaseInsensitiveGlob> glob;
    try {
        glob.emplace(path);
    } catch (const domain::GlobSyntaxError& failure) {
        return fail("Invalid Virtual Path glob: " + target + ": " + failure.what());
    }
    const auto matches = [&glob](std::string_view candidate) { return glob->matches(candidate); };
    std::vector<DocumentRead> documents;
    if (format_ == app::OutputFormat::paths) {
        // The listing carries all a path needs, so paths read no body.
        for (DocumentRead& listed :
             workspaceIndex_.listDocuments(databaseFile_, project->name().value(), std::string())) {
            if (matches(listed.path)) documents.push_back(std::move(listed));
        }
    } else {
        // One pass on one connection: opening and verifying one per document
        // cost more than reading it.
        documents = workspaceIndex_.readMatchingDocuments(databaseFile_, project->name().value(), matches,
                                                          bodyReadLimit());
    }
    // A pattern without matches is one failure, but matches are judged one by one. If one of five
    // is not ready, four can be delivered and one fails, which leads to exit code 3.
    if (documents.empty()) return fail("No documents matched: " + target);
    for (DocumentRead& document : documents) addDocument(std::move(document));
}

// The path only serves to find the project and relative path; the text printed still comes from
// the database. Glob characters are not expanded on this route, since it goes straight to the
// exact lookup.
void GetCommand::resolveFilesystemPath(const std::string& target) {
    std::filesystem::path path;
    try {
        // The operating system takes no path with a NUL in it.
        if (target.find('\0') != std::string::npos) throw support::InvalidArgument("the path contains a NUL character");
        path = support::PathSupport::resolveUserPath(target);
    } catch (const std::exception& failure) {
        return fail("Invalid file path: " + target + ": " + failure.what());
    }
    const auto mapped = config_->mapSourcePath(path);
    // An empty relative path names no document inside the project, so it is reported like a path
    // that maps to no project.
    if (!mapped || mapped->relativePath.empty()) {
        return fail("Document not found in index: " + support::PathSupport::toPortableString(path));
    }
    readDocument(mapped->project, mapped->relativePath);
}

void GetCommand::readDocument(const domain::ProjectConfig& project, const std::string& path) {
    std::optional<DocumentRead> document =
        workspaceIndex_.findDocument(databaseFile_, project.name().value(), path, bodyReadLimit());
    if (!document) return fail("Document not found: vesk://" + project.name().value() + "/" + path);
    addDocument(std::move(*document));
}

// The order of the checks matters. A document that is not ready fails in every format, and the
// paths format returns before the size check, so large documents are still listed.
void GetCommand::addDocument(DocumentRead document) {
    const std::string virtualPath = document.virtualPath();
    if (document.status != domain::ExtractionStatus::READY) {
        return fail("Indexed document is not ready: " + virtualPath + " (" + statusWord(document.status) +
                    "). Run `vesk sync` after correcting extraction failures.");
    }
    if (format_ == app::OutputFormat::paths) return add(Item{virtualPath, "", ""});
    // The limit applies to the whole stored body before any lines are cut, so `--max-lines` does
    // not bring a large document under it. A body of exactly the limit passes.
    if (document.bodySizeBytes > byteLimit_) return skip(tooLarge(virtualPath, document.bodySizeBytes));
    std::string context = config_->effectiveContext(document.project, document.path);
    // Moving from the optional avoids copying the text, and an absent body is delivered as an
    // empty one.
    add(Item{virtualPath, selectLines(std::move(document.body).value_or(""), startLine_, maxLines_, lineNumber_),
             std::move(context)});
}

std::string GetCommand::tooLarge(const std::string& virtualPath, std::int64_t size) const {
    return "Skipped " + virtualPath + ": content is too large (" + std::to_string(size) + " > " +
           std::to_string(byteLimit_) + " bytes). Use a higher --max-size with `vesk get`.";
}

// Zero asks the reader for no body. It cannot clash with a user's limit, because parseFileSize()
// refuses anything below 1.
std::int64_t GetCommand::bodyReadLimit() const { return format_ == app::OutputFormat::paths ? 0 : byteLimit_; }

void GetCommand::add(Item item) {
    items_.push_back(std::move(item));
    ++delivered_;
}

// A skipped document counts as delivered, so a run whose only target is too large emits an empty
// result and returns 0.
void GetCommand::skip(const std::string& message) {
    ++delivered_;
    invocation_->err().line(message);
    invocation_->err().flush();
}

// Does not throw, so a caller must return right after it; otherwise the same target could be
// counted twice.
void GetCommand::fail(const std::string& message) {
    ++failed_;
    invocation_->err().line(message);
    invocation_->err().flush();
}

}  // namespace vesk::cli
