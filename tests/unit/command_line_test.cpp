// Quoting the child's arguments into its command line, and splitting it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "common/text.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// Empties the buffer first because quote_argument appends; the return copies the text, so the next
// call cannot change an earlier result.
std::u16string quote_one(const std::u16string& argument) {
    static char16_t line[command_line_capacity];
    line[0] = 0;
    quote_argument(line, argument.c_str());
    return line;
}

// Copies the arguments into strings, so that tests compare texts and not pointers.
std::vector<std::u16string> split(const std::u16string& line) {
    int count = 0;
    char16_t** arguments = split_windows_command_line(line.c_str(), &count);
    return std::vector<std::u16string>(arguments, arguments + count);
}

}  // namespace

// Blanks, tabs, line feeds, vertical tabs, quotes and empty text call for quoting; backslashes
// alone do not. Inside quotes, backslashes are doubled only before a quote: two at the end become
// four ahead of the closing one, and one before an inner quote becomes three, two for itself and
// one to escape the quote.
TEST(QuoteArgument, QuotesOnlyWhatTheSplitterWouldChange) {
    struct quoting {
        std::u16string argument;
        std::u16string expected;
    } cases[] = {
        {u"plain", u"plain"},
        {u"back\\slash\\", u"back\\slash\\"},
        {u"with space", u"\"with space\""},
        {u"tab\there", u"\"tab\there\""},
        {u"line\nfeed", u"\"line\nfeed\""},
        {u"vertical\vtab", u"\"vertical\vtab\""},
        {u"ends in two\\\\", u"\"ends in two\\\\\\\\\""},
        {u"one\\\"quote", u"\"one\\\\\\\"quote\""},
        {u"\"", u"\"\\\"\""},
        {u"", u"\"\""},
        {u"z\u00fcrich \u03a9", u"\"z\u00fcrich \u03a9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_one(c.argument), c.expected) << to_utf8(c.argument);
}

// The first argument is a plain path on purpose: Windows reads the program name by simpler rules,
// without backslash escapes, and this one comes out the same under both.
TEST(QuoteArgument, RoundTripsThroughTheWindowsRules) {
    std::vector<std::u16string> arguments = {
        u"C:\\Program Files\\Lumen\\Lumen.exe",
        u"plain",
        u"",
        u"with space",
        u"tab\there",
        u"\"",
        u"\\\"",
        u"a\\\\b",
        u"trailing\\",
        u"trailing two\\\\",
        u"\\\\\\\"x\\\"",
        u" ",
        u"\"\"",
        u"\u00e9\u4e2d\U0001F600",
        u"a\"b c\"d",
        u"",
    };
    std::u16string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += u' ';
        line += quote_one(arguments[i]);
    }
    // Equality of the whole vectors also catches an empty argument that got lost, in the middle or
    // at the end.
    EXPECT_EQ(split(line), arguments);
#ifdef _WIN32
    // And through the system's own splitter.
    int count = 0;
    LPWSTR* system = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
    ASSERT_NE(system, nullptr);
    std::vector<std::u16string> from_system;
    for (int i = 0; i < count; ++i) from_system.emplace_back(reinterpret_cast<const char16_t*>(system[i]));
    // CommandLineToArgvW returns one block for the array and its texts, freed only after the
    // copies are made.
    LocalFree(system);
    EXPECT_EQ(from_system, arguments);
#endif
}

// Backslashes count only before a quote: two and a quote give one backslash and open a quoted
// part, one and a quote give a literal quote. A doubled quote inside quotes gives one quote, and a
// missing closing quote ends with the line.
TEST(SplitWindowsCommandLine, FollowsTheDocumentedRules) {
    struct splitting {
        std::u16string line;
        std::vector<std::u16string> expected;
    } cases[] = {
        {u"", {}},
        {u"  a \t b  ", {u"a", u"b"}},
        {u"\"a b\" c", {u"a b", u"c"}},
        {u"a\\\\\\b", {u"a\\\\\\b"}},
        {u"a\\\\\"b c\"", {u"a\\b c"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"\"a\"\"b\"", {u"a\"b"}},
        {u"x\"\"", {u"x"}},
        {u"\"unterminated quote", {u"unterminated quote"}},
        {u"in\"side\"quotes", {u"insidequotes"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.line), c.expected) << to_utf8(c.line);
}
