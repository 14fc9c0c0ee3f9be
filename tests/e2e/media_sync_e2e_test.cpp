// Images, audio and video end to end through vesk sync: the live tree of a
// fresh data home holds Debian's ffmpeg, the stand-in model server behind the
// llama-server entry (it describes pictures and hands OCR text back as its
// clean-up), the stand-in OCR server over tesseract, and a stand-in whisper
// runner with the real runner's command line that prints a fixed transcript
// for sound and nothing for silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/file_io.hpp"
#include "common/model_ports_lock.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"
#include "vesk/infra/extraction/converter_process_runner.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kTranscript = "The kingfisher survey counted nine birds at the weir.";

// SetUp creates the media files and registers the project but lays out no live tree, so a test
// calls layOut() before it syncs or extracts.
class MediaSyncE2e : public ::testing::Test {
protected:
    // Declared before home, so it is constructed first and destroyed last, after the rest of the
    // fixture is gone.
    vesk::testing::ModelPortsLock portsLock;
    void SetUp() override {
        fs::create_directories(media);
        fs::create_directories(temporary);
        // Black text on plain white gives the OCR server words to read back. The lavfi colour
        // source has no end of its own, so one frame is asked for explicitly.
        ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=720x160", "-vf",
                "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Heron census 2026':"
                "fontsize=56:x=24:y=50:fontcolor=black",
                "-frames:v", "1", (media / "poster.png").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", (media / "photo.jpg").string()});
        // Kept beside the workspace and not in the media folder. Inside it, the file would be one
        // more document and the totals checked below would be off by one.
        const fs::path speech = home.root() / "speech.wav";
        run({"/usr/bin/espeak-ng", "-w", speech.string(), kTranscript});
        ffmpeg({"-i", speech.string(), (media / "talk.mp3").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=1", "-i", speech.string(), "-shortest", "-c:v",
                "mpeg4", (media / "clip.mp4").string()});
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test goes on without
        // its workspace and project.
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        ASSERT_EQ(vesk({"project", "add", "media", "--name", "media"}).exitCode, 0);
    }

    void run(const std::vector<std::string>& command) {
        infra::ConverterProcessRunner().executeExternalProcess(command, std::nullopt);
    }
    // Takes its arguments by value so the fixed start of the command can be put in front. With -y
    // an existing output file is overwritten without a prompt that would wait for input.
    void ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-y"});
        run(args);
    }

    fs::path script(const std::string& name, const std::string& body) {
        const fs::path file = home.root() / "bin" / name;
        fs::create_directories(file.parent_path());
        writeFile(file, "#!/bin/sh\n" + body + "\n");
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }

    // The live tree; `modelSwitches` go to the stand-in model server.
    void layOut(std::map<std::string, fs::path> more = {}, const std::string& modelSwitches = "") {
        // Walks through the arguments one by one and keeps the word after --port, ignoring the
        // other switches the caller passes. With exec the model server takes over the shell's
        // process, so a signal sent to the started pid reaches the server itself. modelSwitches is
        // pasted in unquoted, so "--fault blank-content" arrives as two arguments.
        const fs::path llama = script("llama-server",
                                      "while [ $# -gt 0 ]; do case \"$1\" in --port) port=$2;; esac; shift; done\n"
                                      "exec " VESK_STAND_IN_MODEL_SERVER " --port \"$port\" --record " +
                                          (home.root() / "requests").string() + " " + modelSwitches);
        // Expects -m, model, -f, sound file and then the fixed switches, and exits with 2 on
        // another order or a missing model. The peak level from volumedetect then decides:
        // "-91.0", "-inf" or no reading at all counts as silence and prints nothing with exit code
        // 0. A peak of "-9.5" does not match, because the pattern needs a second digit straight
        // after the 9, so the transcript is printed.
        const fs::path whisper = script(
            "whisper",
            "[ \"$1 $3 $5 $6 $7 $8\" = '-m -f --language auto --no-timestamps --no-prints' ] && [ -f \"$2\" ] ||\n"
            "  { echo \"unexpected command line: $*\" >&2; exit 2; }\n"
            "peak=$(/usr/bin/ffmpeg -hide_banner -i \"$4\" -af volumedetect -f null - 2>&1 |\n"
            "  sed -n 's/.*max_volume: \\([-0-9.a-z]*\\) dB.*/\\1/p')\n"
            "case \"$peak\" in -9[0-9]*|-inf|'') exit 0 ;; esac\n"
            "printf '\\n %s \\n' '" + kTranscript + "'");
        // The whisper script tests only that the model file exists, so its content doesn't matter.
        writeFile(home.root() / "bin" / "ggml-base.bin", "model");
        // emplace leaves a key that is already present alone, so an entry the caller passed in
        // `more` wins over the default. The OCR test relies on this to put a failing script in the
        // place of rapidocr.
        more.emplace("llama-server", llama);
        more.emplace("rapidocr", VESK_STAND_IN_OCR_SERVER);
        more.emplace("ffmpeg", "/usr/bin/ffmpeg");
        more.emplace("whisper", whisper);
        more.emplace("whisper-base-model", home.root() / "bin" / "ggml-base.bin");
        // Clears what an earlier layOut() in the same test left, so the new tree holds just the
        // entries written now.
        fs::remove_all(home.dataHome() / "vesk" / "live");
        layOutLiveTree(home.dataHome(), more);
    }

    // Running inside the workspace selects its directory-local configuration. TMPDIR points into
    // the test home so that leftovers() can see temporary files a run fails to remove.
    RunResult vesk(const std::vector<std::string>& args) {
        return runVesk(home, args, {.workingDirectory = workspace, .environment = {{"TMPDIR", temporary.string()}}});
    }

    // Sorted, so a comparison doesn't depend on how the hits are ranked. EXPECT is used because
    // ASSERT returns without a value and so doesn't compile in a function that returns one.
    std::vector<std::string> found(const std::string& query) {
        const RunResult result = vesk({"search", "lexical", query, "-f", "paths"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> paths;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) paths.push_back(line);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::string body(const std::string& path) {
        const RunResult result = vesk({"get", "vesk://media/" + path});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    std::vector<std::string> leftovers() const { return testing::listNames(temporary); }

    // Members are initialised in the order they are declared: home must come before the three
    // paths built from it, and workspace before media.
    E2eHome home;
    fs::path workspace = home.root() / "ws";
    fs::path media = workspace / "media";
    fs::path temporary = home.root() / "tmp";
};

// Adds three documents that fail for different reasons to the four good ones from SetUp, then
// checks that a single sync handles all seven and still exits with 0.
TEST_F(MediaSyncE2e, PicturesRecordingsAndVideosBecomeSearchableAndEachFailureMarksOnlyItsDocument) {
    // A correct PNG signature padded with zeros to 33554433 bytes, one more than the 33554432 the
    // message names, so the size is what gets it refused.
    std::string tooLarge("\x89PNG\r\n\x1a\n", 8);
    tooLarge.resize(33554433, '\0');
    writeFile(media / "huge.png", tooLarge);
    // Starts with the ID3 marker of an MP3 tag but holds no audio, so the failure comes from the
    // extraction command's exit code.
    writeFile(media / "broken.mp3", "ID3 this is no recording");
    // A proper recording of one second of silence. The runner succeeds and prints nothing, which
    // tests the empty transcript apart from a failing command.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1", (media / "silence.mp3").string()});
    layOut();

    const RunResult sync = vesk({"sync"});
    ASSERT_EQ(sync.exitCode, 0) << sync.err;
    EXPECT_THAT(sync.out, HasSubstr("Processed 7 rich/media document(s): 4 extracted, 3 failed, 0 skipped"));
    // The line for each document goes to standard error, while the total goes to standard output.
    for (const char* name : {"poster.png", "photo.jpg", "talk.mp3", "clip.mp4"}) {
        EXPECT_THAT(sync.err, HasSubstr(std::string("vesk://media/") + name + " - Extracted")) << name;
    }
    EXPECT_THAT(sync.err, HasSubstr("vesk://media/huge.png - Failed: Image source exceeds the maximum size of "
                                    "33554432 bytes."));
    EXPECT_THAT(sync.err, HasSubstr("vesk://media/broken.mp3 - Failed: Managed extraction command exited with code"));
    EXPECT_THAT(sync.err, HasSubstr("vesk://media/silence.mp3 - Failed: Transcription produced no searchable text: " +
                                    (media / "silence.mp3").string()));

    // The picture's body is the description, a blank line, then its printed text.
    EXPECT_THAT(body("poster.png"),
                HasSubstr("A stand-in description of a picture sent as image/png.\n\nHeron census 2026"));
    EXPECT_THAT(body("photo.jpg"), HasSubstr("A stand-in description of a picture sent as image/jpeg."));
    EXPECT_THAT(body("talk.mp3"), HasSubstr(kTranscript));
    // Each word can come from one source: "census" from the printed text, "jpeg" from the model's
    // description and "kingfisher" from the transcript.
    EXPECT_EQ(found("census"), std::vector<std::string>{"vesk://media/poster.png"});
    EXPECT_EQ(found("jpeg"), std::vector<std::string>{"vesk://media/photo.jpg"});
    EXPECT_EQ(found("kingfisher"), (std::vector<std::string>{"vesk://media/clip.mp4", "vesk://media/talk.mp3"}));
    EXPECT_THAT(leftovers(), IsEmpty());

    // Nothing is converted twice: a second sync has no pending work.
    const RunResult again = vesk({"sync"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // This covers the three failed documents too: trying them again would print a summary with the
    // word "extracted" in it.
    EXPECT_THAT(again.out, Not(HasSubstr("extracted")));
}

TEST_F(MediaSyncE2e, AnOcrServerThatIsDownOrPicturesWithoutTextFailOnlyTheirImages) {
    // A plain white picture has nothing for OCR to read, and with blank model descriptions as well
    // its body ends up empty.
    ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=64x64", "-frames:v", "1", (media / "blank.png").string()});
    // Down: the OCR server's entry exits at once; the model answers blank descriptions.
    layOut({{"rapidocr", script("rapidocr", "echo 'address in use' >&2; exit 1")}}, "--fault blank-content");
    ASSERT_EQ(vesk({"system", "scan"}).exitCode, 0);
    RunResult extract = vesk({"system", "extract"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    // The five are SetUp's four files and blank.png. The three pictures need OCR and fail, while
    // the recording and the video don't and are extracted.
    EXPECT_THAT(extract.out, HasSubstr("Processed 5 rich/media document(s): 2 extracted, 3 failed, 0 skipped"));
    for (const char* name : {"poster.png", "photo.jpg", "blank.png"}) {
        EXPECT_THAT(extract.err, HasSubstr(std::string("vesk://media/") + name +
                                           " - Failed: Managed runtime could not start: ocr"))
            << name;
    }
    // What the failed server wrote to its standard error reaches the user.
    EXPECT_THAT(extract.err, HasSubstr("address in use"));

    // Up again: only the picture without printed text still fails, and says why.
    layOut({}, "--fault blank-content");
    ASSERT_EQ(vesk({"system", "scan"}).exitCode, 0);
    extract = vesk({"system", "extract"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_THAT(extract.err, HasSubstr("vesk://media/blank.png - Failed: Image extraction produced no searchable "
                                       "text: " + (media / "blank.png").string()));
    // poster.png failed in the first round and its file has not changed, so only the working OCR
    // server can account for the success. With a blank description, the printed text alone is
    // enough for a body.
    EXPECT_THAT(extract.err, HasSubstr("vesk://media/poster.png - Extracted"));
    EXPECT_THAT(body("poster.png"), HasSubstr("Heron census 2026"));
    EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace vesk::e2e
