// Images, audio and video through the content extractor: a loopback OCR
// server and a scripted model-server call stand for the managed servers, the
// real ffmpeg downscales and decodes, and small shell tools stage the whisper
// runner and a decoder that fails. Covers the body rules, both image caches,
// every reply check, the size bounds, the command lines and the clean-up of
// the temporary files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "infra/extraction/extraction_test_support.hpp"
#include "infra/runtime/runtime_test_support.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/json.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using domain::FileType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Only the eight signature bytes are PNG; what follows is no picture. That is enough where the
// bytes are merely checked and passed on, and tests append text to get files with hashes of their
// own.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Builds the reply shape the extractor reads: {"choices":[{"message":{"content":"..."}}]}, with
// the content escaped by the JSON library.
std::string chatReply(const std::string& content) {
    support::Json reply = {{"choices", support::Json::array({{{"message", {{"content", content}}}}})}};
    return reply.dump();
}

// A 24-bit BMP of width x height, which ffmpeg reads.
std::string bmp(int width, int height) {
    // BMP rows are padded to a multiple of four bytes: width 3 needs 9 bytes and takes 12, while
    // width 1800 needs 5400 and takes no padding.
    const int row = (width * 3 + 3) / 4 * 4;
    const std::uint32_t data = static_cast<std::uint32_t>(row * height);
    // The 54 bytes are the 14-byte file header and the 40-byte info header. Every pixel byte
    // starts as 0x40, so only the headers remain to be written.
    std::string out(54 + data, '\x40');
    // BMP numbers are little-endian: 54 is stored as 36 00 00 00 in hexadecimal, whatever the byte
    // order of the host.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + data);
    put32(6, 0);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    // One colour plane and 24 bits per pixel, both as two-byte values, hence the zero after each.
    out[26] = 1;
    out[27] = 0;
    out[28] = 24;
    out[29] = 0;
    // Clears the fill bytes out of the remaining header fields, leaving the compression field at
    // zero for plain pixels. The image size at 34 lies within this range, so it has to be written
    // afterwards.
    for (std::size_t at = 30; at < 54; at += 4) put32(at, 0);
    put32(34, data);
    return out;
}

// Replaces the extractor's collaborators with recording ones: OCR requests go to a loopback
// server, model requests to a lambda that returns a prepared reply, and commands really run but
// are noted first. Tests set the reply fields, extract a file, then compare what was recorded.
class ImageMediaExtractionTest : public ::testing::Test {
protected:
    ImageMediaExtractionTest() {
        // Runs on a server thread. Status and reply are read at the time of each request, so a
        // test can change them between extractions.
        ocrServer.server().Post("/api/ocr", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ocrBodies.push_back(request.body);
            response.status = ocrStatus;
            response.set_content(ocrReply, "application/json");
        });
        artifacts = {{"ffmpeg", "/usr/bin/ffmpeg"}};
    }

    // Builds the extractor on first use and keeps it for the test. The collaborators refer to the
    // fixture's fields instead of copying them, so later changes to artifacts, replies or the OCR
    // endpoint take effect without a rebuild.
    ManagedContentExtractor& extractor() {
        if (!extractor_) {
            extractor_ = std::make_unique<ManagedContentExtractor>(ManagedContentExtractor::Collaborators{
                testing::artifactsFrom(artifacts, resolved),
                [this](const LlamaRuntime::Request& request) {
                    // The body is kept as parsed JSON, so tests compare fields and do not depend
                    // on their order in the text.
                    const support::Json body = support::Json::parse(request.payload().text());
                    modelRequests.push_back(body);
                    const std::string model = body.at("model").get<std::string>();
                    // Any model name other than VISION gets the clean-up reply; tests check the
                    // names themselves through modelsAsked().
                    return model == "VISION" ? vision : cleanup;
                },
                [this] { return ocrEndpoint; },
                [this](const std::vector<std::string>& command, const std::optional<fs::path>& workingDirectory,
                       const ExtractionScratch* scratch) {
                    // Noted before the run, so a command that throws is on record too.
                    commands.push_back(command);
                    // A call without a working directory is noted as an empty path, which keeps
                    // this list in step with commands.
                    directories.push_back(workingDirectory.value_or(""));
                    return runner.executeExternalProcess(command, workingDirectory, scratch);
                },
                [](const std::vector<std::string>& ids) {
                    // The hash covers the artifact ids and not the files behind them. Pointing
                    // "ffmpeg" at another script therefore leaves this value as it was, and tests
                    // that swap a tool need new file bytes to get past a cached result.
                    std::string text = "artifacts";
                    for (const std::string& id : ids) text += "|" + id;
                    return support::Hashing::sha256Hex(text);
                },
                &cache});
        }
        return *extractor_;
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = documents / name;
        testing::writeFile(path, bytes);
        return path;
    }

    // Sets the reply for the requests that follow, one result per line of text; an empty list
    // gives a valid reply without any text.
    void ocrLines(const std::vector<std::string>& lines) {
        support::Json results = support::Json::array();
        for (const std::string& line : lines) results.push_back({{"txt", line}, {"score", 0.9}});
        ocrReply = support::Json({{"results", results}}).dump();
    }

    app::AppError failure(const fs::path& source, FileType type) {
        return testing::extractionFailure(extractor(), source, type);
    }

    std::vector<std::string> modelsAsked() const {
        std::vector<std::string> models;
        for (const support::Json& body : modelRequests) models.push_back(body.at("model").get<std::string>());
        return models;
    }

    // Members are built in this order and destroyed in reverse. The cache needs the state folder,
    // ocrEndpoint needs the running server, and extractor_ comes last so that it goes before the
    // cache and the fields its lambdas refer to.
    testing::TempTree state;
    testing::TempTree documents;
    testing::PrivateTemporaryFolder temporary;
    ProcessingCache cache{state / "cache.sqlite"};
    ConverterProcessRunner runner;
    testing::LoopbackServer ocrServer;
    std::mutex mutex;
    int ocrStatus = 200;
    std::string ocrReply = R"({"results":[]})";
    std::vector<std::string> ocrBodies;
    std::string ocrEndpoint = ocrServer.endpoint();
    ManagedRuntimeHttp::Response vision{200, chatReply("A heron standing in shallow water.")};
    ManagedRuntimeHttp::Response cleanup{200, chatReply("Field notes")};
    std::vector<support::Json> modelRequests;
    std::map<std::string, fs::path> artifacts;
    std::vector<std::string> resolved;
    std::vector<std::vector<std::string>> commands;
    std::vector<fs::path> directories;
    std::unique_ptr<ManagedContentExtractor> extractor_;
};

TEST_F(ImageMediaExtractionTest, TheImageBodyJoinsTheDescriptionAndTheCleanedOcrText) {
    const fs::path image = file("notes.png", kPng);
    // The digit 1 in "Fie1d" stands for a misread letter. The prepared clean-up reply spells the
    // word correctly, so the body shows whether the cleaned or the raw text was used.
    ocrLines({"  Fie1d notes ", "", "   "});
    const app::ContentExtractor::Extraction extraction = extractor().extract(image, FileType::IMAGE);
    EXPECT_EQ(extraction.body, "A heron standing in shallow water.\n\nField notes");
    EXPECT_EQ(extraction.sourceHash, support::Hashing::sha256Hex(std::string_view(kPng)));

    // The OCR server gets the file's own bytes; blank lines never reach the model.
    ASSERT_EQ(ocrBodies.size(), 1u);
    // Equality of the whole object also rules out extra fields in the request.
    EXPECT_EQ(support::Json::parse(ocrBodies[0]), support::Json({{"image", support::base64Encode(kPng)}}));
    // The description is asked for before the clean-up, which the two indexes below rely on.
    ASSERT_THAT(modelsAsked(), ElementsAre("VISION", "OCR_CLEANUP"));
    const support::Json& describe = modelRequests[0];
    EXPECT_EQ(describe.at("temperature"), 0.2);
    EXPECT_EQ(describe.at("max_tokens"), 512);
    const support::Json& parts = describe.at("messages").at(0).at("content");
    EXPECT_EQ(describe.at("messages").at(0).at("role"), "user");
    EXPECT_THAT(parts.at(0).at("text").get<std::string>(), StartsWith("Describe this image for document search."));
    EXPECT_EQ(parts.at(1).at("image_url").at("url"), "data:image/png;base64," + support::base64Encode(kPng));
    const support::Json& clean = modelRequests[1];
    EXPECT_EQ(clean.at("temperature"), 0.1);
    EXPECT_EQ(clean.at("top_p"), 0.9);
    EXPECT_EQ(clean.at("max_tokens"), 2048);
    EXPECT_EQ(clean.at("messages").at(0).at("content"), ManagedContentExtractor::ocrCleanupPrompt());
    // The user message is the stripped line alone: the two blank lines leave neither text nor line
    // breaks behind.
    EXPECT_EQ(clean.at("messages").at(1), support::Json({{"role", "user"}, {"content", "Fie1d notes"}}));

    // Both stages are cached: the same bytes need no server at all.
    ocrEndpoint = "http://127.0.0.1:9";
    // Empties the record, so the check below speaks for the second extraction alone.
    modelRequests.clear();
    // The name differs and the bytes do not, so a hit shows that the cache goes by content and not
    // by path.
    EXPECT_EQ(extractor().extract(file("copy.png", kPng), FileType::IMAGE).body, extraction.body);
    EXPECT_THAT(modelRequests, IsEmpty());
    EXPECT_EQ(ocrBodies.size(), 1u);
}

TEST_F(ImageMediaExtractionTest, EitherStageAloneMakesTheBodyAndBothBlankFailWithoutAHint) {
    struct Case {
        const char* name;
        std::string description;
        std::vector<std::string> lines;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"only OCR text", " \n ", {"Field notes"}, "Field notes"},
        {"only a description", "A heron.", {}, "A heron."},
    };
    int n = 0;
    for (const Case& c : cases) {
        vision.body = chatReply(c.description);
        ocrLines(c.lines);
        // The case name is appended to the image bytes. With equal bytes the second case would be
        // answered from what the first one cached.
        EXPECT_EQ(extractor().extract(file("only" + std::to_string(++n) + ".png", kPng + c.name), FileType::IMAGE).body,
                  c.body)
            << c.name;
    }

    // Both stages now answer properly but with white space, which differs from a failed reply: the
    // image as a whole has no text.
    vision.body = chatReply("\t");
    ocrLines({" "});
    modelRequests.clear();
    const fs::path blank = file("blank.png", kPng + "blank");
    const app::AppError error = failure(blank, FileType::IMAGE);
    EXPECT_EQ(error.message, "Image extraction produced no searchable text: " + blank.string());
    EXPECT_FALSE(error.remediation);
    EXPECT_THAT(modelsAsked(), ElementsAre("VISION"));  // blank OCR text never reaches the clean-up model
    // The empty OCR text is remembered, the blank description is not.
    const std::string hash = support::Hashing::sha256Hex(std::string_view(kPng + "blank"));
    // An optional holding "" is a remembered empty result, while no value means nothing was
    // stored; the two must stay distinct or the OCR request would be repeated.
    EXPECT_EQ(cache.read("ocr.text", extractor().ocrRecipeId(), hash), std::optional<std::string>(""));
    EXPECT_FALSE(cache.read("image.describe", extractor().imageDescriptionRecipeId(), hash));
    modelRequests.clear();
    const std::size_t ocrCalls = ocrBodies.size();
    // The same file again, this time for its effect on the OCR count alone; the returned error is
    // not looked at.
    failure(blank, FileType::IMAGE);
    EXPECT_EQ(ocrBodies.size(), ocrCalls);  // the cached empty text saves the OCR request
}

TEST_F(ImageMediaExtractionTest, FailedRepliesNameTheirStageAndFailTheImage) {
    struct Case {
        const char* name;
        std::function<void()> stage;
        std::string message;
    };
    // Each entry breaks one thing in an otherwise working set-up. The functions change fixture
    // fields when called, not when the table is built.
    const std::vector<Case> cases = {
        {"vision status", [this] { vision = {500, "boom"}; }, "Managed runtime returned HTTP 500 for image vision."},
        {"vision not JSON", [this] { vision = {200, "no json"}; },
         "Managed runtime returned invalid JSON for image vision."},
        {"vision empty choices", [this] { vision = {200, R"({"choices":[]})"}; },
         "Managed runtime returned an invalid response for image vision."},
        {"OCR status", [this] { ocrStatus = 503; }, "Managed runtime returned HTTP 503 for image OCR."},
        {"OCR array body", [this] { ocrReply = "[]"; }, "Managed runtime returned an invalid response for image OCR."},
        {"OCR txt missing", [this] { ocrReply = R"({"results":[{"text":"a"}]})"; },
         "Managed runtime returned an invalid response for image OCR."},
        {"OCR txt null", [this] { ocrReply = R"({"results":[{"txt":null}]})"; },
         "Managed runtime returned an invalid response for image OCR."},
        {"OCR txt number", [this] { ocrReply = R"({"results":[{"txt":"ok"},{"txt":7}]})"; },
         "Managed runtime returned an invalid response for image OCR."},
        {"OCR server down", [this] { ocrEndpoint = "http://127.0.0.1:" + std::to_string(testing::unusedPort()); },
         "Managed runtime request failed during image OCR."},
        {"no OCR endpoint", [this] { ocrEndpoint.clear(); }, "Managed runtime returned no endpoint for image OCR."},
        {"clean-up status", [this] { cleanup = {500, "boom"}; }, "Managed runtime returned HTTP 500 for OCR cleanup."},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Restores the working replies first, so the damage done by the previous case does not
        // carry over.
        vision = {200, chatReply("A heron.")};
        cleanup = {200, chatReply("Field notes")};
        ocrStatus = 200;
        ocrLines({"Field notes"});
        ocrEndpoint = ocrServer.endpoint();
        c.stage();
        ++n;
        // The case number makes the bytes new, so no result of an earlier case can hide the
        // failure.
        const fs::path image = file("fail" + std::to_string(n) + ".png", kPng + std::to_string(n));
        const app::AppError error = failure(image, FileType::IMAGE);
        // Compared by its beginning, as a message may go on with details such as the connection
        // error.
        EXPECT_THAT(error.message, StartsWith(c.message)) << c.name;
        EXPECT_EQ(error.remediation, std::optional<std::string>(kRetryExtraction)) << c.name;
        const std::string hash = support::Hashing::sha256Hex(std::string_view(kPng + std::to_string(n)));
        // Holds whichever stage failed. In the clean-up case it means that the raw OCR text is not
        // stored in place of the cleaned one.
        EXPECT_FALSE(cache.read("ocr.text", extractor().ocrRecipeId(), hash)) << c.name;
    }
}

TEST_F(ImageMediaExtractionTest, SizeBoundsDecideBetweenRefusalTheFileItselfAndADownscaledJpeg) {
    // Exactly the download-scale bound: sent as it is, with its own type.
    std::string atBound = kPng;
    // Zero bytes pad the file to the bound itself; the signature at the front still identifies it
    // as PNG.
    atBound.resize(ManagedContentExtractor::kDownscaleAboveBytes, '\0');
    extractor().extract(file("at-bound.png", atBound), FileType::IMAGE);
    EXPECT_THAT(commands, IsEmpty());
    // The default OCR reply holds no text, so no clean-up request follows and the last request is
    // the one to the vision model.
    EXPECT_THAT(modelRequests.back().dump(), HasSubstr("data:image/png;base64,"));

    // One byte more: ffmpeg makes a JPEG for the vision model; OCR still gets the file.
    const std::string large = bmp(1800, 1942);
    // Rows of 5400 bytes times 1942, plus 54 header bytes, make 10,486,854 bytes. The assertion
    // stops the test if the bound is ever raised past that, since the checks below would then
    // prove nothing.
    ASSERT_GT(large.size(), ManagedContentExtractor::kDownscaleAboveBytes);
    modelRequests.clear();
    const fs::path big = file("big.bmp", large);
    extractor().extract(big, FileType::IMAGE);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(directories.back(), big.parent_path());
    const std::vector<std::string>& ffmpeg = commands[0];
    // The last argument is the output path, whose name is not known beforehand, so it is left out
    // here and checked by its ending below.
    EXPECT_EQ(std::vector<std::string>(ffmpeg.begin(), ffmpeg.end() - 1),
              (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", big.string(), "-frames:v", "1",
                                        "-vf",
                                        "scale='min(2048,iw)':'min(2048,ih)':force_original_aspect_ratio=decrease:"
                                        "force_divisible_by=2",
                                        "-map_metadata", "-1", "-q:v", "3"}));
    EXPECT_THAT(ffmpeg.back(), HasSubstr(".vision.jpg"));
    EXPECT_THAT(modelRequests.at(0).dump(), HasSubstr("data:image/jpeg;base64,/9j/"));
    // The downscaled copy is for the vision model alone; OCR receives the original BMP bytes.
    EXPECT_EQ(support::Json::parse(ocrBodies.back()).at("image"), support::base64Encode(large));
    EXPECT_THAT(temporary.entries(), IsEmpty());

    // An ffmpeg that succeeds without writing the JPEG.
    artifacts["ffmpeg"] = testing::writeTool(documents / ".", "silent-ffmpeg", "exit 0");
    std::string other = large;
    // One pixel byte changes from 0x40 to 0x41. The size stays the same but the hash is new, so
    // the description cached for big.bmp does not apply.
    other.back() = '\x41';
    const app::AppError silent = failure(file("other.bmp", other), FileType::IMAGE);
    // Exit code 0 is not taken as proof: the output has to be there as well.
    EXPECT_EQ(silent.message, "Image preprocessing completed without producing an image.");
    EXPECT_EQ(silent.remediation, std::optional<std::string>(kRetryExtraction));
    EXPECT_THAT(temporary.entries(), IsEmpty());

    // The largest accepted file, then one byte more, which no server sees.
    std::string largest = kPng;
    // Filled up to the maximum itself, which must still be accepted.
    largest.resize(ManagedContentExtractor::kMaximumImageBytes, '\0');
    const fs::path largestFile = file("largest.png", largest);
    artifacts.clear();  // downscaling it fails: no ffmpeg, yet the size check passed
    EXPECT_THAT(failure(largestFile, FileType::IMAGE).message, StartsWith("Managed artifact is unavailable: ffmpeg"));
    largest.push_back('\0');
    modelRequests.clear();
    // A single extra byte decides. With no ffmpeg available, a size check placed after the
    // downscaling would give the artifact message instead.
    const app::AppError tooLarge = failure(file("too-large.png", largest), FileType::IMAGE);
    EXPECT_EQ(tooLarge.message, "Image source exceeds the maximum size of 33554432 bytes.");
    EXPECT_THAT(modelRequests, IsEmpty());
}

TEST_F(ImageMediaExtractionTest, BytesWithoutAnImageSignatureAreRefusedBeforeAnyRequest) {
    // The name ends in .png and the caller says IMAGE, yet the content decides.
    const app::AppError error = failure(file("fake.png", "not an image at all"), FileType::IMAGE);
    EXPECT_EQ(error.message, "Unsupported image content.");
    EXPECT_FALSE(error.remediation);
    EXPECT_THAT(modelRequests, IsEmpty());
    EXPECT_THAT(ocrBodies, IsEmpty());
}

// Adds a small whisper script, a placeholder model file and a real audio file to the image
// fixture, whose constructor has already registered ffmpeg.
class MediaTranscriptionTest : public ImageMediaExtractionTest {
protected:
    // The member initialisers below have run by now, so tools and whisperScript are ready. The
    // tone is made through the runner directly and not through the extractor, which keeps it out
    // of commands.
    MediaTranscriptionTest() {
        fs::create_directories(tools);
        artifacts["whisper"] = testing::writeTool(tools, "whisper", whisperScript);
        artifacts["whisper-base-model"] = tools / "ggml-base.bin";
        testing::writeFile(tools / "ggml-base.bin", "model");
        // A short tone that the real ffmpeg decodes.
        runner.executeExternalProcess({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=0.3", (documents / "talk.mp3").string()},
                                      std::nullopt);
    }

    // Replaces the script at the same path. The text ends up between single quotes in the shell
    // line, so it must not contain one itself.
    void whisperPrints(const std::string& text) {
        artifacts["whisper"] = testing::writeTool(tools, "whisper", "printf '%s' '" + text + "'");
    }

    const fs::path tools = documents / ".tools";
    // Checks its WAV file like the real runner would, then prints a transcript.
    const std::string whisperScript =
        "[ -s \"$4\" ] || { echo 'no audio' >&2; exit 3; }\n"
        "printf '\\n  The kingfisher dives.\\nIt surfaces.  \\n\\n'";
};

TEST_F(MediaTranscriptionTest, AudioIsDecodedTo16kMonoWavAndTranscribedWithTheRunnersCommandLine) {
    const fs::path audio = documents / "talk.mp3";
    const app::ContentExtractor::Extraction extraction = extractor().extract(audio, FileType::AUDIO);
    // White space around the transcript is stripped; the line break between the two sentences
    // stays.
    EXPECT_EQ(extraction.body, "The kingfisher dives.\nIt surfaces.");
    EXPECT_EQ(extraction.sourceHash, support::Hashing::sha256Hex(audio));
    // The decoder is looked up first, so a missing ffmpeg is reported before the other two are
    // asked for.
    EXPECT_THAT(resolved, ElementsAre("ffmpeg", "whisper", "whisper-base-model"));
    ASSERT_EQ(commands.size(), 2u);
    // The name of the WAV file is picked at run time. Taking it from the first command and
    // expecting it in the second shows that both work on the same file.
    const std::string wav = commands[0].back();
    EXPECT_THAT(wav, HasSubstr(".wav"));
    EXPECT_EQ(commands[0], (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", audio.string(),
                                                     "-ar", "16000", "-ac", "1", wav}));
    EXPECT_EQ(directories[0], audio.parent_path());
    // The WAV path is the fourth argument after the program, which is the $4 the script tests for
    // a file that is not empty.
    EXPECT_EQ(commands[1], (std::vector<std::string>{artifacts["whisper"].string(), "-m",
                                                     artifacts["whisper-base-model"].string(), "-f", wav,
                                                     "--language", "auto", "--no-timestamps", "--no-prints"}));
    EXPECT_EQ(directories[1], fs::path(wav).parent_path());
    EXPECT_THAT(temporary.entries(), IsEmpty());

    // The same bytes as a video come from the cache, with no tool installed.
    artifacts.clear();
    commands.clear();
    const fs::path video = documents / "talk.mp4";
    fs::copy_file(audio, video);
    // With artifacts empty, any attempt to run a tool would throw, so this can only succeed from
    // the cache.
    EXPECT_EQ(extractor().extract(video, FileType::VIDEO).body, extraction.body);
    EXPECT_THAT(commands, IsEmpty());
    // The shared recipe is what lets audio and video with equal bytes use one cache entry.
    EXPECT_EQ(extractor().recipeId(FileType::AUDIO), extractor().recipeId(FileType::VIDEO));
}

TEST_F(MediaTranscriptionTest, FailuresCacheNothingAndLeaveNoWavFile) {
    const fs::path audio = documents / "talk.mp3";
    const std::string hash = support::Hashing::sha256Hex(audio);

    // The runner exits with 0 but prints white space only, which counts as no transcript.
    whisperPrints(" \n\t ");
    app::AppError error = failure(audio, FileType::AUDIO);
    EXPECT_EQ(error.message, "Transcription produced no searchable text: " + audio.string() +
                                   ". Check the extraction logs for runtime diagnostics.");
    EXPECT_FALSE(error.remediation);

    // A decoder that succeeds without writing audio: the runner never starts.
    artifacts["ffmpeg"] = testing::writeTool(tools, "ffmpeg", "exit 0");
    commands.clear();
    error = failure(audio, FileType::AUDIO);
    EXPECT_EQ(error.message, "Audio decoding completed without producing audio.");
    // Only the decoder ran; the transcription would have been a second command.
    EXPECT_EQ(commands.size(), 1u);

    // A decoder that fails: its error output is the reason.
    artifacts["ffmpeg"] = testing::writeTool(tools, "ffmpeg", "echo 'Invalid data found' >&2; exit 1");
    // No result was cached by the failures before, so the same file reaches the new decoder
    // script.
    EXPECT_EQ(failure(audio, FileType::AUDIO).message,
              "Managed extraction command exited with code 1: Invalid data found");

    // ffmpeg missing: the other two artifacts are not looked at.
    artifacts.erase("ffmpeg");
    // Clears the lookups of the earlier extractions, so the list below belongs to this one.
    resolved.clear();
    EXPECT_THAT(failure(audio, FileType::AUDIO).message, StartsWith("Managed artifact is unavailable: ffmpeg."));
    EXPECT_THAT(resolved, ElementsAre("ffmpeg"));

    // One check after four failures of the same file: blank transcript, no WAV, failed decoder and
    // missing decoder have all left the cache without an entry.
    EXPECT_FALSE(cache.read("media.transcribe", extractor().mediaRecipeId(), hash));
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST_F(MediaTranscriptionTest, AnUnstrippedCachedTranscriptIsIgnored) {
    const fs::path audio = documents / "talk.mp3";
    const std::string hash = support::Hashing::sha256Hex(audio);
    // Stored under the very key the extractor uses, but with white space around it, which a
    // stripped transcript cannot have. The entry must be passed over, the tools run, and the new
    // text put in its place.
    cache.write("media.transcribe", extractor().mediaRecipeId(), hash, " stale \n");
    EXPECT_EQ(extractor().extract(audio, FileType::AUDIO).body, "The kingfisher dives.\nIt surfaces.");
    EXPECT_EQ(cache.read("media.transcribe", extractor().mediaRecipeId(), hash),
              std::optional<std::string>("The kingfisher dives.\nIt surfaces."));
}

TEST_F(MediaTranscriptionTest, TheRealRunnerAcceptsTheCommandLineAndLoadsItsModel) {
    const char* runnerPath = std::getenv("VESK_WHISPER_RUNNER");
    const char* modelPath = std::getenv("VESK_WHISPER_MODEL");
    if (runnerPath == nullptr || modelPath == nullptr) {
        // On a build server a missing variable fails the test, so the check cannot drop out
        // unnoticed; elsewhere it is skipped.
        if (std::getenv("CI") != nullptr) FAIL() << "VESK_WHISPER_RUNNER and VESK_WHISPER_MODEL are not set";
        GTEST_SKIP() << "VESK_WHISPER_RUNNER/VESK_WHISPER_MODEL unset: run `bash scripts/test.sh`, or export the "
                        "two lines of `bash scripts/build-whisper.sh`";
    }
    // Takes the place of the script registered by the fixture. The lookup reads this map when the
    // extraction runs.
    artifacts["whisper"] = runnerPath;
    artifacts["whisper-base-model"] = modelPath;
    const fs::path audio = documents / "talk.mp3";
    // The generated model has random weights: its transcript may be empty,
    // but the runner must take every flag, load the model and exit 0.
    try {
        EXPECT_FALSE(support::isBlank(extractor().extract(audio, FileType::AUDIO).body));
    } catch (const app::AppException& error) {
        // The one failure accepted here is the empty transcript. A refused flag or a model that
        // does not load would end in an exit code message and fail the comparison.
        EXPECT_EQ(error.error().message, "Transcription produced no searchable text: " + audio.string() +
                                             ". Check the extraction logs for runtime diagnostics.");
    }
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

}  // namespace
}  // namespace vesk::infra
