// The content extractor with a real processing cache and the real Debian
// converters (pandoc; pdftotext behind the PDF tool's command line), plus fake
// tools where a failure must be staged: dispatch and source checks, the cache
// protocol, recipe ids, pandoc formats, and the PDF output file's clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "infra/extraction/extraction_test_support.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using domain::FileType;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Keeps one extractor, one processing cache and the recorded calls for the length of a test. The
// two llama callbacks are stubs, while external commands run for real unless a test installs an
// override.
class ManagedContentExtractorTest : public ::testing::Test {
protected:
    ManagedContentExtractorTest() {
        artifacts = {{"pdfium", testing::pdfTextTool()}, {"pandoc", testing::pandoc()}};
    }

    // Builds the extractor on first use and returns the same instance afterwards, so a test can
    // still change the tool table before its first call. The callbacks read fixture members
    // through the captured pointer, which lets later changes to versions or the override take
    // effect without a rebuild.
    ManagedContentExtractor& extractor() {
        if (!extractor_) {
            extractor_ = std::make_unique<ManagedContentExtractor>(ManagedContentExtractor::Collaborators{
                testing::artifactsFrom(artifacts, resolved),
                [](const LlamaRuntime::Request&) { return ManagedRuntimeHttp::Response{500, "unused"}; },
                [] { return std::string("http://127.0.0.1:9"); },
                [this](const std::vector<std::string>& command, const std::optional<fs::path>& workingDirectory,
                       const ExtractionScratch* scratch) {
                    // Recorded before anything runs, so a command that throws still counts and an
                    // empty list proves that no tool was started.
                    commands.push_back(command);
                    // Looked up on each call. An override replaces the process entirely, and the
                    // working directory and scratch are then ignored.
                    if (runOverride) return runOverride(command);
                    return runner.executeExternalProcess(command, workingDirectory, scratch);
                },
                [this](const std::vector<std::string>& ids) {
                    std::string text = "artifacts";
                    for (const std::string& id : ids) text += "|" + id + "@" + versions[id];
                    return support::Hashing::sha256Hex(text);
                },
                &cache});
        }
        return *extractor_;
    }

    fs::path document(const std::string& name, const std::string& bytes) {
        const fs::path file = documents / name;
        testing::writeFile(file, bytes);
        return file;
    }

    // A docx or epub that pandoc writes from Markdown.
    fs::path converted(const std::string& name, const std::string& format, const std::string& markdown) {
        // The target name stays in front of the suffix, so report.docx is written from
        // report.docx.md and the two files cannot collide.
        const fs::path source = document(name + ".md", markdown);
        const fs::path target = documents / name;
        // Goes straight to the runner rather than through the extractor's callback, so preparing a
        // document adds nothing to the recorded commands that tests index and count.
        runner.executeExternalProcess({testing::pandoc().string(), "--from=markdown", "--to=" + format,
                                       "--output=" + target.string(), source.string()},
                                      std::nullopt);
        fs::remove(source);
        return target;
    }

    app::AppError failure(const fs::path& source, FileType type) {
        return testing::extractionFailure(extractor(), source, type);
    }

    testing::TempTree state;
    testing::TempTree documents;
    // Tests expect this folder to be empty after an extraction, which catches scratch files left
    // behind on success or failure.
    testing::PrivateTemporaryFolder temporary;
    // Constructing the cache must not create the file yet; the unsupported extension test relies
    // on its absence to show that the cache was never touched.
    ProcessingCache cache{state / "cache.sqlite"};
    ConverterProcessRunner runner;
    std::map<std::string, fs::path> artifacts;
    std::map<std::string, std::string> versions{{"pdfium", "1"}, {"pandoc", "2.17"}};
    // Filled by the artifact resolver with what it was asked for, so an empty list means that no
    // tool was even looked up.
    std::vector<std::string> resolved;
    std::vector<std::vector<std::string>> commands;
    std::function<std::string(const std::vector<std::string>&)> runOverride;
    // Declared last and so destroyed first, because its callbacks and cache pointer refer to the
    // members above.
    std::unique_ptr<ManagedContentExtractor> extractor_;
};

TEST_F(ManagedContentExtractorTest, RealConvertersTurnPdfDocxAndEpubIntoStrippedText) {
    const fs::path pdf = document("paper.pdf", testing::pdfDocument({"The kingfisher dives.", "Second line."}));
    const fs::path docx = converted("report.docx", "docx", "# Census\n\nBadgers counted: *twelve*.\n");
    const fs::path epub = converted("book.epub", "epub", "% Book\n\n# Chapter\n\nThe lighthouse keeper wrote.\n");

    const app::ContentExtractor::Extraction fromPdf = extractor().extract(pdf, FileType::PDF);
    // Full equality, not a substring match, so a trailing newline or the form feed that pdftotext
    // puts after a page would fail here.
    EXPECT_EQ(fromPdf.body, "The kingfisher dives.\nSecond line.");
    EXPECT_EQ(fromPdf.sourceHash, support::Hashing::sha256Hex(pdf));
    // The asterisks show that emphasis survives the trip through docx and that the result is
    // Markdown, not plain text.
    EXPECT_THAT(extractor().extract(docx, FileType::OFFICE).body, HasSubstr("Badgers counted: *twelve*."));
    EXPECT_THAT(extractor().extract(epub, FileType::EPUB).body, HasSubstr("The lighthouse keeper wrote."));
    // Commands are in call order: index 0 is the PDF tool, 1 the docx run and 2 the epub run.
    // Element 0 of each is the executable, so the format flag is element 1.
    EXPECT_EQ(commands.at(1).at(1), "--from=docx");
    EXPECT_EQ(commands.at(2).at(1), "--from=epub");
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST_F(ManagedContentExtractorTest, ACachedResultNeedsNoToolAndSurvivesARenameToAnotherFormat) {
    const fs::path docx = converted("report.docx", "docx", "Otters hold hands while they sleep.\n");
    const std::string first = extractor().extract(docx, FileType::OFFICE).body;
    // The extractor already exists and keeps its cache, so from here a result can come from the
    // cache but not from a converter.
    artifacts.clear();  // no tool is installed any more
    commands.clear();
    resolved.clear();
    const fs::path renamed = documents / "report.DOCM";
    // The copy has the same bytes and hence the same source hash. Neither the name nor the
    // extension may be part of the cache key, or this lookup would miss.
    fs::copy_file(docx, renamed);
    EXPECT_EQ(extractor().extract(renamed, FileType::OFFICE).body, first);
    EXPECT_THAT(commands, IsEmpty());
    EXPECT_THAT(resolved, IsEmpty());
}

TEST_F(ManagedContentExtractorTest, AnUnstrippedOrBlankCacheEntryIsConvertedAgainAndOverwritten) {
    const fs::path epub = converted("book.epub", "epub", "% T\n\nHerons wade.\n");
    const std::string recipe = extractor().recipeId(FileType::EPUB);
    const std::string hash = support::Hashing::sha256Hex(epub);
    // One entry has usable text with outer whitespace, the other is nothing but whitespace.
    // Neither may be returned as a hit.
    for (const std::string& stored : {std::string("  Herons wade.\n"), std::string(" \n\t")}) {
        // Seeds the exact key that extraction looks up: producer name, recipe id and source hash.
        // In the second round this replaces the good text stored by the first.
        cache.write("epub.markdown", recipe, hash, stored);
        commands.clear();
        EXPECT_THAT(extractor().extract(epub, FileType::EPUB).body, HasSubstr("Herons wade."));
        EXPECT_EQ(commands.size(), 1u);
        const std::optional<std::string> rewritten = cache.read("epub.markdown", recipe, hash);
        ASSERT_TRUE(rewritten);
        // Text equal to its own stripped form cannot be either seed, so this proves the bad entry
        // was overwritten and not merely bypassed.
        EXPECT_EQ(*rewritten, support::strip(*rewritten));
    }
}

TEST_F(ManagedContentExtractorTest, PandocFormatsComeFromTheExtensionInAnyCase) {
    struct Case {
        std::string name;
        FileType type;
        // No value means that the name and type must be rejected.
        std::optional<std::string> format;
    };
    // Macro-enabled extensions map to the plain format, so A.DOCM gives docx. The rejected rows
    // cover an old binary format, a missing extension, a bare dot, and a docx offered as an EPUB,
    // where the extension is known but belongs to the other type.
    const Case cases[] = {
        {"a.docx", FileType::OFFICE, "docx"}, {"A.DOCM", FileType::OFFICE, "docx"},
        {"b.XLSM", FileType::OFFICE, "xlsx"}, {"c.xlsx", FileType::OFFICE, "xlsx"},
        {"d.pptm", FileType::OFFICE, "pptx"}, {"e.pptx", FileType::OFFICE, "pptx"},
        {"f.EPUB", FileType::EPUB, "epub"},   {"g.doc", FileType::OFFICE, std::nullopt},
        {"book", FileType::EPUB, std::nullopt}, {"trailing.", FileType::OFFICE, std::nullopt},
        {"h.docx", FileType::EPUB, std::nullopt},
    };
    for (const Case& c : cases) {
        // These files are never created; the format is decided from the path and type alone.
        const fs::path source = documents / c.name;
        if (c.format) {
            EXPECT_EQ(ManagedContentExtractor::pandocInputFormat(source, c.type), *c.format) << c.name;
            continue;
        }
        try {
            ManagedContentExtractor::pandocInputFormat(source, c.type);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const app::AppException& error) {
            const std::string type = c.type == FileType::EPUB ? "epub" : "office";
            EXPECT_EQ(error.error().message, "Unsupported " + type + " document extension: " + source.string());
            EXPECT_EQ(error.error().remediation, std::nullopt);
        }
    }
    // A type that pandoc does not handle is a caller's mistake, so it raises InvalidArgument
    // instead of the AppException used for a bad document.
    EXPECT_THROW(ManagedContentExtractor::pandocInputFormat(documents / "a.pdf", FileType::PDF),
                 support::InvalidArgument);
}

TEST_F(ManagedContentExtractorTest, AnUnsupportedExtensionFailsBeforeAnyToolOrCache) {
    const fs::path doc = document("old.doc", "binary word file");
    EXPECT_EQ(failure(doc, FileType::OFFICE).message, "Unsupported office document extension: " + doc.string());
    EXPECT_THAT(commands, IsEmpty());
    EXPECT_THAT(resolved, IsEmpty());
    // The cache file would appear on first use, so its absence shows that the extension is checked
    // before the cache lookup.
    EXPECT_FALSE(fs::exists(state / "cache.sqlite"));
}

TEST_F(ManagedContentExtractorTest, PandocThatCannotReadTheFormatFailsWithItsOwnMessage) {
    const fs::path sheet = document("sheet.xlsx", "PK not really a workbook");
    const app::AppError error = failure(sheet, FileType::OFFICE);
    // Just the prefix is compared, since the exit code and pandoc's own wording depend on the
    // installed version.
    EXPECT_THAT(error.message, StartsWith("Managed extraction command exited with code "));
    EXPECT_EQ(error.remediation, std::nullopt);
    // A failed conversion must not be stored, or the next attempt would be served from the cache.
    EXPECT_EQ(cache.read("office.markdown", extractor().recipeId(FileType::OFFICE),
                         support::Hashing::sha256Hex(sheet)),
              std::nullopt);
}

TEST_F(ManagedContentExtractorTest, SourceChecksAndUnsupportedTypes) {
    // The unneeded "sub/.." is there to show that the message reports the normalized path, even
    // though sub does not exist.
    const fs::path missing = documents / "sub" / ".." / "gone.pdf";
    const app::AppError absent = failure(missing, FileType::PDF);
    EXPECT_EQ(absent.message, "Source file is not readable: " + (documents.root() / "gone.pdf").string());
    EXPECT_EQ(absent.remediation, std::nullopt);
    // A directory exists and has the right extension, yet it must be refused like a missing file.
    fs::create_directories(documents / "folder.pdf");
    EXPECT_THAT(failure(documents / "folder.pdf", FileType::PDF).message, StartsWith("Source file is not readable: "));
    // The file exists and is readable, so the failures below come from the type and not from the
    // source check.
    const fs::path text = document("notes.txt", "plain");
    EXPECT_EQ(failure(text, FileType::TEXT).message, "Unsupported extraction file type: text");
    EXPECT_EQ(failure(text, FileType::OTHER).message, "Unsupported extraction file type: other");
}

TEST_F(ManagedContentExtractorTest, RecipeIdsFollowToolVersionsAndAudioSharesVideos) {
    const std::string pdf = extractor().recipeId(FileType::PDF);
    const std::string office = extractor().recipeId(FileType::OFFICE);
    const std::string epub = extractor().recipeId(FileType::EPUB);
    EXPECT_TRUE(support::Hashing::isLowercaseSha256(pdf));
    EXPECT_NE(office, epub);
    EXPECT_EQ(extractor().recipeId(FileType::AUDIO), extractor().recipeId(FileType::VIDEO));
    EXPECT_NE(extractor().recipeId(FileType::IMAGE), extractor().recipeId(FileType::AUDIO));
    // Recipe ids are computed afresh on each call. The PDF recipe does not include pandoc and
    // stays the same, while both pandoc recipes must change so that older cached text is no longer
    // matched.
    versions["pandoc"] = "3.0";
    EXPECT_EQ(extractor().recipeId(FileType::PDF), pdf);
    EXPECT_NE(extractor().recipeId(FileType::OFFICE), office);
    EXPECT_NE(extractor().recipeId(FileType::EPUB), epub);
    for (FileType type : {FileType::TEXT, FileType::OTHER}) {
        try {
            extractor().recipeId(type);
            ADD_FAILURE() << "a recipe for " << domain::name(type);
        } catch (const support::InvalidArgument& error) {
            EXPECT_THAT(error.what(), StartsWith("File type does not have a managed content producer: "));
        }
    }
}

TEST_F(ManagedContentExtractorTest, PdfFailuresCacheNothingAndLeaveNoOutputFile) {
    const fs::path pdf = document("scan.pdf", testing::pdfDocument({"ignored"}));
    std::vector<fs::path> outputs;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> tool;
        std::string message;
    };
    // The blank case includes a form feed, which must count as whitespace. The second tool writes
    // nothing, and the third writes bytes that can never occur in UTF-8.
    const Case cases[] = {
        {"blank text", [](const fs::path& out) { testing::writeFile(out, " \n\f\n"); },
         "PDF extraction produced no searchable text: " + pdf.string()},
        {"no output", [](const fs::path&) {}, "PDF extraction completed without producing its output file."},
        {"not UTF-8", [](const fs::path& out) { testing::writeFile(out, "\xff\xfe"); },
         "Could not decode PDF extraction output as UTF-8."},
    };
    for (const Case& c : cases) {
        // Holds references to the current case, so it is replaced at the start of each round.
        runOverride = [&](const std::vector<std::string>& command) {
            // Element 6 of the PDF command is the output path. The fake tool writes there and
            // returns an empty string, because the text is taken from that file and not from the
            // command's result.
            outputs.push_back(command.at(6));
            c.tool(command.at(6));
            return std::string();
        };
        EXPECT_THAT(failure(pdf, FileType::PDF).message, StartsWith(c.message)) << c.name;
        EXPECT_FALSE(fs::exists(outputs.back())) << c.name;
    }
    // All three cases use the same PDF and recipe, so one lookup after the loop covers them all.
    EXPECT_EQ(cache.read("pdf.text", extractor().recipeId(FileType::PDF), support::Hashing::sha256Hex(pdf)),
              std::nullopt);
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST_F(ManagedContentExtractorTest, AnArtifactThatIsNotAFileIsUnavailable) {
    // The id resolves, but to a path with no file behind it. Erasing the id further down makes the
    // resolver itself fail, and its reason is then appended to the same message.
    artifacts["pdfium"] = documents / "no-such-tool";
    const app::AppError error = failure(document("a.pdf", "%PDF"), FileType::PDF);
    EXPECT_EQ(error.message, "Managed artifact is unavailable: pdfium.");
    EXPECT_EQ(error.remediation, "Run `vesk system pull`, then retry extraction.");
    artifacts.erase("pdfium");
    EXPECT_THAT(failure(document("b.pdf", "%PDF"), FileType::PDF).message,
                StartsWith("Managed artifact is unavailable: pdfium. no artifact pdfium"));
}

TEST(ManagedContentExtractorHelpersTest, RuntimeRepliesAreCheckedByStatusAndShape) {
    // 199 and 300 sit just outside the accepted range of 200 to 299, whose ends are checked below.
    for (int status : {199, 300, 503}) {
        EXPECT_THROW(ManagedContentExtractor::requireSuccessful({status, "x"}, "vision"), app::AppException);
    }
    EXPECT_EQ(ManagedContentExtractor::requireSuccessful({200, "a"}, "vision"), "a");
    EXPECT_EQ(ManagedContentExtractor::requireSuccessful({299, "b"}, "vision"), "b");
    // The spaces around the content are kept and the extra key is ignored, so any trimming is left
    // to the caller.
    EXPECT_EQ(ManagedContentExtractor::chatText(R"({"choices":[{"message":{"content":" hi "}}],"x":1})", "step"),
              " hi ");
    // Each body is valid JSON that breaks at a different depth: the top level, the empty choices
    // list, the content type or the message type. All must give the same message.
    for (const char* body : {"[]", "null", R"({"choices":[]})", R"({"choices":[{"message":{"content":3}}]})",
                             R"({"choices":[{"message":"text"}]})"}) {
        try {
            ManagedContentExtractor::chatText(body, "step");
            ADD_FAILURE() << body;
        } catch (const app::AppException& error) {
            EXPECT_EQ(error.error().message, "Managed runtime returned an invalid response for step.") << body;
        }
    }
    // Text that does not parse has a separate message from JSON of the wrong shape; the prefix
    // match leaves room for further detail.
    try {
        ManagedContentExtractor::chatText("not json", "step");
        ADD_FAILURE() << "not json";
    } catch (const app::AppException& error) {
        EXPECT_THAT(error.error().message, StartsWith("Managed runtime returned invalid JSON for step."));
    }
}

}  // namespace
}  // namespace vesk::infra
