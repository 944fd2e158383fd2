// How a worker's output becomes lines: pieces split anywhere, "\n" and "\r\n" line ends, the
// rest after the last line end, and lines beyond the bound cut once with a note.
#include "Platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modelhost {
namespace {

std::vector<std::string> linesOf(const std::vector<std::string>& pieces)
{
    std::vector<std::string> lines;
    OutputLines splitter([&](std::string_view line) { lines.emplace_back(line); });
    for (const std::string& piece : pieces) {
        splitter.add(piece);
    }
    splitter.finish();
    return lines;
}

TEST(OutputLines, SplitsAtLineEndsWhereverThePiecesBreak)
{
    const std::string bound(OutputLines::kMaxLineBytes, 'x');
    const std::string cut = " \u2026 (line cut at 4096 bytes)";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"whole lines", {"a\nb\n"}, {"a", "b"}},
        {"a line over pieces", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
        {"empty lines stay", {"\n\nz\n"}, {"", "", "z"}},
        {"\\r\\n over a break", {"a\r", "\nb\r\n"}, {"a", "b"}},
        {"the rest without a line end", {"a\nrest"}, {"a", "rest"}},
        {"nothing", {}, {}},
        {"exactly the bound", {bound + "\n"}, {bound}},
        {"the bound and \\r\\n", {bound + "\r", "\n"}, {bound}},
        {"one byte over", {bound + "y\n", "next\n"}, {bound + cut, "next"}},
        {"cut once, the rest dropped up to the line end",
         {bound, "yyyy", std::string(100000, 'z'), "\nafter"},
         {bound + cut, "after"}},
        {"over the bound without a line end", {bound + bound}, {bound + cut}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linesOf(c.pieces), c.lines) << c.what;
    }
}

} // namespace
} // namespace modelhost
