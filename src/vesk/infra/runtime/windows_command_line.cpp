/*
 * The arguments come back unchanged when they are all ASCII. Otherwise the wide command line is
 * split by functions looked up at run time, converted to UTF-8 and compared with the narrow
 * arguments, and the input wins when the two disagree or a step throws. Joining goes the opposite
 * way, from a list to one string, and is plain text work that needs no Windows call.
 */
#include "vesk/infra/runtime/windows_command_line.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>

#include "vesk/support/windows_api.hpp"
#endif

namespace vesk::infra::WindowsCommandLine {

namespace {

#ifdef _WIN32
template <class Fn>
Fn function(HMODULE library, const char* name) {
    // A missing library and a missing export both come out as a null pointer, so the caller has
    // one thing to test.
    FARPROC found = library == nullptr ? nullptr : GetProcAddress(library, name);
    // Through the generic function type, which the compiler accepts as a cast target without warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

std::optional<std::vector<std::string>> readWideArgv() {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (kernel32 == nullptr || shell32 == nullptr) return std::nullopt;
    using GetCommandLineFn = LPWSTR(WINAPI*)();
    using SplitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    using FreeFn = HLOCAL(WINAPI*)(HLOCAL);
    auto getCommandLine = function<GetCommandLineFn>(kernel32, "GetCommandLineW");
    auto localFree = function<FreeFn>(kernel32, "LocalFree");
    auto split = function<SplitFn>(shell32, "CommandLineToArgvW");
    if (getCommandLine == nullptr || localFree == nullptr || split == nullptr) return std::nullopt;
    int count = 0;
    // The pointer array and its strings share one block that a single LocalFree releases, so the
    // strings must be converted before that call.
    LPWSTR* argv = split(getCommandLine(), &count);
    if (argv == nullptr) return std::nullopt;
    std::vector<std::string> wide;
    // Conversion and growth of the vector can throw; the block is freed here too before the
    // exception travels on.
    try {
        for (int i = 0; i < count; ++i) wide.push_back(support::utf8FromUtf16(argv[i]));
    } catch (...) {
        localFree(argv);
        throw;
    }
    localFree(argv);
    return wide;
}
#endif

}  // namespace

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

std::vector<std::string> reconcile(const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& wide) {
    // The extra element is the program path: two arguments need a wide vector of exactly three.
    if (!wide || wide->size() != args.size() + 1) return args;
    std::vector<std::string> candidate(wide->begin() + 1, wide->end());
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Differences are expected in non-ASCII arguments, since those are the ones to recover. A
        // differing ASCII argument means the two lists do not describe the same call.
        if (isAscii(args[i]) && args[i] != candidate[i]) return args;
    }
    return candidate;
}

std::string join(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        // Testing the line for emptiness is enough to find the first argument, because even an
        // empty argument adds two quotes.
        if (!line.empty()) line += ' ';
        // A backslash alone does not force quoting, so C:\a passes through unchanged.
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        // Backslashes are held back until the next character shows whether they must be doubled.
        // For a\"b the one backslash before the quote becomes 1 * 2 + 1 = 3, giving "a\\\"b".
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count only in front of a quote: there each one is doubled.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

std::vector<std::string> arguments(const std::vector<std::string>& args) {
#ifdef _WIN32
    if (std::all_of(args.begin(), args.end(), isAscii)) return args;
    try {
        return reconcile(args, readWideArgv());
    } catch (...) {
        return args;
    }
#else
    return args;
#endif
}

}  // namespace vesk::infra::WindowsCommandLine
