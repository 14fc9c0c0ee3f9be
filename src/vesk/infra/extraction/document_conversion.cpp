// PDF, office and EPUB documents: the PDF text tool writes UTF-8 text into a
// file named on its command line, pandoc writes Markdown on standard output.
// Each conversion asks the processing cache first, so a known document needs
// neither tool installed.
#include <map>
#include <system_error>

#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/infra/extraction/utf8_file.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

namespace {

// Each name serves twice, as the first part of a recipe and as the operation under which the cache
// stores the text. Changing one therefore leaves the stored texts of that operation behind.
constexpr const char* kPdfOperation = "pdf.text";
constexpr const char* kOfficeOperation = "office.markdown";
constexpr const char* kEpubOperation = "epub.markdown";

std::string lowerName(domain::FileType type) { return support::toLowerRoot(domain::name(type)); }

}  // namespace

// Names what shapes the text: the command, the clean-up and the tool behind it. Paths appear as
// placeholders, so the id is the same for every document. The command is spelled out by hand, so a
// change to the arguments in extractPdf has to be repeated here.
std::string ManagedContentExtractor::pdfRecipeId() const {
    return domain::RecipeId::of({kPdfOperation, "v1", "command=pdf --extract -i <source> -o <output>",
                                 "output=utf8-strip-nonempty", artifactRecipeId(pdfArtifacts())});
}

// The formats part repeats the table in pandocInputFormat; the two have to change together, or
// texts made with the old mapping stay valid in the cache.
std::string ManagedContentExtractor::officeRecipeId() const {
    return domain::RecipeId::of({kOfficeOperation, "v1", "command=pandoc --from=<format> --to=markdown --output=- <source>",
                                 "formats=docx,docm->docx;xlsx,xlsm->xlsx;pptx,pptm->pptx",
                                 "output=utf8-strip-nonempty", artifactRecipeId(pandocArtifacts())});
}

std::string ManagedContentExtractor::epubRecipeId() const {
    return domain::RecipeId::of({kEpubOperation, "v1", "command=pandoc --from=epub --to=markdown --output=- <source>",
                                 "output=utf8-strip-nonempty", artifactRecipeId(pandocArtifacts())});
}

// The cache key is operation, recipe and content hash, without the path, so a renamed or moved
// copy of a known PDF is a hit.
app::ContentExtractor::Extraction ManagedContentExtractor::extractPdf(const fs::path& source) {
    const std::string hash = calculateSourceHash(source);
    const std::string recipe = pdfRecipeId();
    if (std::optional<std::string> cached = readNonBlankCache(kPdfOperation, recipe, hash)) {
        return Extraction{hash, std::move(*cached)};
    }
    const fs::path executable = requireArtifact("pdfium");
    // The tool's output file goes into a folder made for this call alone, so no
    // other user of the temporary folder can place anything at its name.
    std::optional<ExtractionScratch> scratch;
    fs::path output;
    try {
        scratch.emplace(collaborators().scratchFolders.get());
        output = scratch->createTemporaryOutputPath(".pdf.txt");
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not prepare an extraction output path.",
                           kRetryExtraction, std::current_exception());
    }
    // What the command prints is dropped, as the text arrives in the output file. The tool runs in
    // the source's folder.
    executeCommand({executable.string(), "pdf", "--extract", "-i", source.string(), "-o", output.string()},
                   source.parent_path(), &*scratch);
    std::error_code error;
    // A successful run does not prove that a file was written. An error while looking counts as no
    // file too.
    if (!fs::is_regular_file(output, error)) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "PDF extraction completed without producing its output file.", kRetryExtraction);
    }
    // Stripped before it is stored, because readNonBlankCache refuses text with outer white space
    // and would convert the document anew each time.
    std::string text = support::strip(readUtf8Text(output, "PDF extraction output"));
    // Checked before the write, so a PDF of scanned pages without text fails on each call and
    // never leaves an empty cache entry.
    requireNonBlankBody(text, "PDF extraction produced no searchable text: " + source.string());
    cache().write(kPdfOperation, recipe, hash, text);
    return Extraction{hash, std::move(text)};
}

app::ContentExtractor::Extraction ManagedContentExtractor::extractOffice(const fs::path& source) {
    return extractWithPandoc(source, domain::FileType::OFFICE, kOfficeOperation, officeRecipeId());
}

app::ContentExtractor::Extraction ManagedContentExtractor::extractEpub(const fs::path& source) {
    return extractWithPandoc(source, domain::FileType::EPUB, kEpubOperation, epubRecipeId());
}

// Shared by office and EPUB documents, which differ in operation, recipe and accepted extensions.
// Unlike the PDF path it needs no scratch folder, since the Markdown is what executeCommand
// returns.
app::ContentExtractor::Extraction ManagedContentExtractor::extractWithPandoc(const fs::path& source,
                                                                            domain::FileType type,
                                                                            const std::string& operation,
                                                                            const std::string& recipe) {
    // Comes before the hash and the cache, so a file with an unsupported extension is refused
    // without being read, even if its content is already cached.
    const std::string format = pandocInputFormat(source, type);
    const std::string hash = calculateSourceHash(source);
    if (std::optional<std::string> cached = readNonBlankCache(operation, recipe, hash)) {
        return Extraction{hash, std::move(*cached)};
    }
    const fs::path executable = requireArtifact("pandoc");
    std::string text = support::strip(executeCommand(
        {executable.string(), "--from=" + format, "--to=markdown", "--output=-", source.string()},
        source.parent_path()));
    requireNonBlankBody(text, "Pandoc conversion produced no searchable text: " + source.string());
    cache().write(operation, recipe, hash, text);
    return Extraction{hash, std::move(text)};
}

// Goes by the last extension in lower case: "Plan.v2.DOCM" becomes "plan.v2.docm", then "docm",
// and gives "docx". A name without a dot has an empty extension and ends in the unsupported error.
std::string ManagedContentExtractor::pandocInputFormat(const fs::path& source, domain::FileType type) {
    const std::string name = support::toLowerRoot(source.filename().string());
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (type == domain::FileType::OFFICE) {
        // The macro-enabled variants share the layout of the plain formats, so they are read under
        // the plain name.
        static const std::map<std::string, std::string> formats{{"docx", "docx"}, {"docm", "docx"},
                                                                {"xlsx", "xlsx"}, {"xlsm", "xlsx"},
                                                                {"pptx", "pptx"}, {"pptm", "pptx"}};
        const auto found = formats.find(extension);
        if (found != formats.end()) return found->second;
    } else if (type == domain::FileType::EPUB) {
        if (extension == "epub") return "epub";
    } else {
        // A type that never goes to pandoc is a mistake of the caller, hence InvalidArgument; a
        // wrong extension is a matter of the document and gets an AppException below.
        throw support::InvalidArgument("File type does not have a Pandoc input format: " + lowerName(type));
    }
    throw unsupportedPandocExtension(source, type);
}

// Carries no retry hint, since running again cannot change the extension.
AppException ManagedContentExtractor::unsupportedPandocExtension(const fs::path& source, domain::FileType type) {
    return AppException(AppError::Code::OPERATION_FAILED,
                        "Unsupported " + lowerName(type) + " document extension: " + source.string(), std::nullopt);
}

// The label names the text in the message, and the original exception travels along as the cause.
std::string ManagedContentExtractor::readUtf8Text(const fs::path& file, const std::string& label) {
    try {
        return readUtf8File(file);
    } catch (const std::exception&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not decode " + label + " as UTF-8.", std::nullopt,
                           std::current_exception());
    }
}

}  // namespace vesk::infra
