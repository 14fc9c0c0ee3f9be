/*
 * Joins seven argument lists into command lines and compares each with the exact string it must
 * give, from a plain path to an empty argument, embedded quotes and a trailing backslash.
 */
#include "vesk/infra/runtime/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace vesk::infra {
namespace {

using Args = std::vector<std::string>;

// The managed servers are started on Windows from this one string.
TEST(WindowsCommandLineTest, JoinQuotesSoWindowsSplitsBackTheSameArguments) {
    struct Case {
        Args args;
        std::string line;
    } cases[] = {
        {{"C:\\Program Files\\vesk\\llama-server.exe", "--port", "8088"},
         "\"C:\\Program Files\\vesk\\llama-server.exe\" --port 8088"},
        {{"C:\\plain\\path.ini"}, "C:\\plain\\path.ini"},
        {{"a", ""}, "a \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
        {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
        {{"tab\there"}, "\"tab\there\""},
    };
    // Backslashes double only before a quote: the two in a\\"b become four, plus one for the quote
    // itself.
    for (const Case& c : cases) EXPECT_EQ(WindowsCommandLine::join(c.args), c.line) << c.line;
}

}  // namespace
}  // namespace vesk::infra
