#include "vesk/infra/runtime/windows_command_line.hpp"

#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>

#include "vesk/infra/runtime/child_process.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {
namespace {

using Args = std::vector<std::string>;

bool pureAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

// Splits the way every Windows program's start-up does.
Args splitByWindows(const std::string& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(support::utf16FromUtf8(line).c_str(), &count);
    if (argv == nullptr) return {"<CommandLineToArgvW failed>"};
    Args out;
    for (int i = 0; i < count; ++i) out.push_back(support::utf8FromUtf16(argv[i]));
    LocalFree(argv);
    return out;
}

struct Seen {
    Args raw;    // what main received, in the ANSI code page
    Args fixed;  // what the repair returned
};

Seen parse(const std::string& output) {
    Seen seen;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("raw ", 0) == 0) seen.raw.push_back(unhex(line.substr(4)));
        if (line.rfind("fixed ", 0) == 0) seen.fixed.push_back(unhex(line.substr(6)));
        start = end + 1;
    }
    return seen;
}

Seen argumentsInChild(const Args& args) {
    Args commandLine{selfPath(), "--helper-arguments"};
    commandLine.insert(commandLine.end(), args.begin(), args.end());
    auto child = infra::ChildProcess::start(commandLine, ".");
    return parse(readAll(*child));
}

// The program path first: CommandLineToArgvW reads it by other rules.
TEST(WindowsCommandLineTest, JoinedLineSplitsBackIntoTheSameArguments) {
    const Args cases[] = {
        {"plain"},
        {"with blank", "two  blanks", "\ttab"},
        {""},
        {"a", "", "b"},
        {"say \"hi\"", "\"", "\"\""},
        {"C:\\dir\\", "C:\\dir with space\\", "\\\\server\\share\\"},
        {"a\\\\\"b", "\\\"", "back\\\\slash"},
        {"caf\xc3\xa9", "\xe6\xa4\x9c\xe7\xb4\xa2 query", "\xf0\x9f\x98\x80"},
        {"--model", "C:\\Users\\Zo\xc3\xab\\models\\m.gguf", "--port", "8088"},
    };
    for (const Args& args : cases) {
        Args expected{"prog.exe"};
        expected.insert(expected.end(), args.begin(), args.end());
        const std::string line = infra::WindowsCommandLine::join(args);
        EXPECT_EQ(splitByWindows("prog.exe " + line), expected) << line;
    }
}

TEST(WindowsCommandLineTest, ReconcileKeepsTheReceivedVectorUnlessTheWideOneAgrees) {
    const Args received{"search", "caf\xe9"};  // as the ANSI code page delivers it
    const Args wideGood{"C:\\vesk.exe", "search", "caf\xc3\xa9"};
    struct Case {
        const char* name;
        std::optional<Args> wideArgs;
        Args expected;
    } cases[] = {
        {"agrees", wideGood, {"search", "caf\xc3\xa9"}},
        {"no wide vector", std::nullopt, received},
        {"launcher inserted an argument", Args{"C:\\vesk.exe", "--inserted", "search", "caf\xc3\xa9"}, received},
        {"program path missing", Args{"search", "caf\xc3\xa9"}, received},
        {"an ASCII argument differs", Args{"C:\\vesk.exe", "Search", "caf\xc3\xa9"}, received},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infra::WindowsCommandLine::reconcile(received, c.wideArgs), c.expected) << c.name;
    }
}

// The child's main receives its arguments in the ANSI code page, so characters
// outside it are lost there and come back only from the wide command line.
TEST(WindowsCommandLineTest, ChildRecoversNonAsciiArgumentsFromTheWideCommandLine) {
    const Args args{"search", "caf\xc3\xa9 \xe6\xa4\x9c\xe7\xb4\xa2", "--limit", "5"};
    Seen seen = argumentsInChild(args);
    ASSERT_EQ(seen.raw.size(), args.size());
    ASSERT_FALSE(pureAscii(seen.raw[1])) << "the ANSI code page " << GetACP()
                                         << " holds no \xc3\xa9, so nothing asks for a repair";
    EXPECT_NE(seen.raw[1], args[1]);
    EXPECT_EQ(seen.fixed, args);
}

TEST(WindowsCommandLineTest, AsciiArgumentsAndQuestionMarksAreKeptAsReceived) {
    // Arguments whose characters all fell out of the ANSI code page arrive as
    // question marks, which are pure ASCII: nothing is repaired.
    const Args cases[] = {
        {"search", "plain words", "C:\\dir\\"},
        {"search", "\xe6\xa4\x9c\xe7\xb4\xa2"},
    };
    for (const Args& args : cases) {
        Seen seen = argumentsInChild(args);
        ASSERT_EQ(seen.raw.size(), args.size());
        if (!std::all_of(seen.raw.begin(), seen.raw.end(), pureAscii)) {
            ADD_FAILURE() << "the ANSI code page " << GetACP() << " holds these characters; choose others";
            continue;
        }
        EXPECT_EQ(seen.fixed, seen.raw);
    }
}

// A wide command line may hold a lone surrogate, which no UTF-8 text can and
// the ANSI code page turns into "?".
TEST(WindowsCommandLineTest, UnpairedSurrogateBecomesReplacementCharacter) {
    struct Case {
        const wchar_t* line;
        Args expected;
    } cases[] = {
        {L"vesk --helper-arguments \xD800\x00E9 caf\x00E9", {"\xef\xbf\xbd\xc3\xa9", "caf\xc3\xa9"}},
        // "?x" arrives pure ASCII and differs from the wide argument: all kept as received.
        {L"vesk --helper-arguments \xD800x caf\x00E9", {"?x", "caf\xe9"}},
    };
    for (const Case& c : cases) {
        Seen seen = parse(runRaw(c.line));
        ASSERT_EQ(seen.raw.size(), 2u);
        ASSERT_EQ(seen.raw[1], "caf\xe9") << "expects the ANSI code page 1252, not " << GetACP();
        EXPECT_EQ(seen.fixed, c.expected);
    }
}

}  // namespace
}  // namespace vesk::windows_test
