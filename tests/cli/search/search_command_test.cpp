/*
 * Sends progress and trace lines through showSearchLine and compares the bytes written to the
 * error stream, once as a terminal and once as plain output. On a terminal a progress line starts
 * with a carriage return and stays open, while a trace ends with a newline.
 */
#include "vesk/cli/search/search_command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vesk/app/common/invocation.hpp"

namespace vesk::cli {
namespace {

// On a terminal each progress line is drawn over the last; verbose traces
// used to be drawn the same way, so only the last trace stayed visible.
TEST(SearchCommandLinesTest, TraceLinesStayWhileProgressLinesAreRedrawn) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        auto err = std::make_unique<app::BufferWriter>();
        // The invocation takes ownership of the writer, so this reference is taken before the move
        // and is valid only while the invocation lives.
        app::BufferWriter& text = *err;
        app::Invocation invocation(std::make_unique<app::BufferWriter>(), std::move(err), terminal, false);

        SearchCommand::showSearchLine(invocation, "Searching 2 queries...");
        SearchCommand::showSearchLine(invocation, "\u2514\u2500 lexical/positional vesk://a/x.md score=0.5");
        SearchCommand::showSearchLine(invocation, "\u2514\u2500 lexical/lex vesk://a/y.md score=0.25");
        SearchCommand::showSearchLine(invocation, "Reranking 2 candidates...");

        // The first trace must close the open progress line with a newline; the second follows a
        // finished line and adds none.
        EXPECT_EQ(text.text(), terminal ? "\rSearching 2 queries...\n"
                                          "\u2514\u2500 lexical/positional vesk://a/x.md score=0.5\n"
                                          "\u2514\u2500 lexical/lex vesk://a/y.md score=0.25\n"
                                          "\rReranking 2 candidates..."
                                        : "Searching 2 queries...\n"
                                          "\u2514\u2500 lexical/positional vesk://a/x.md score=0.5\n"
                                          "\u2514\u2500 lexical/lex vesk://a/y.md score=0.25\n"
                                          "Reranking 2 candidates...\n");
    }
}

}  // namespace
}  // namespace vesk::cli
