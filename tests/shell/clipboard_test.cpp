/*
 * Feeds readClipboardWith with small shell scripts and compares the text it returns. Output counts
 * only if the tool exits with 0 within the limit; otherwise the result is empty. Line ends are
 * trimmed from the end of the text and nothing else is altered.
 */
#include "shell/clipboard.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

// The fake tools are small shell scripts standing in for the clipboard tool.
std::string viaTool(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return readClipboardWith({"/bin/sh", "-c", script}, limit);
}

TEST(Clipboard, ResultRules) {
  // Trailing blanks, inner line breaks and bytes that are not valid UTF-8 are kept. The 300000
  // bytes exceed a usual pipe buffer, so the output must be read while the tool is still running.
  struct Case {
    const char* script;
    std::string want;
  } cases[] = {
      {R"(printf 'sk-abc\r\n\r\n')", "sk-abc"},
      {R"(printf 'key \t\n')", "key \t"},
      {R"(printf '  lead\n\rmid\n\n\r\r')", "  lead\n\rmid"},
      {R"(printf '')", ""},
      {R"(printf '\n\r\n')", ""},
      {R"(printf '\344\275\240\345\245\275')", "你好"},
      {R"(printf 'bytes \377 kept')", "bytes \xFF kept"},
      {R"(printf 'text'; exit 1)", ""},
      {R"(kill -9 $$)", ""},
      {R"(head -c 300000 /dev/zero | tr '\0' 'a')", std::string(300000, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(viaTool(c.script), c.want) << c.script;
}

TEST(Clipboard, MissingToolGivesEmptyText) {
  EXPECT_EQ(readClipboardWith({"/nonexistent/pbpaste"}, std::chrono::seconds(5)), "");
  EXPECT_EQ(readClipboardWith({}, std::chrono::seconds(5)), "");
}

TEST(Clipboard, ToolThatHangsIsCutOff) {
  // Text that arrived before the cut-off is dropped, not returned as a partial result.
  EXPECT_EQ(viaTool("printf partial; exec sleep 60", std::chrono::milliseconds(200)), "");
}

TEST(Clipboard, NothingOnStandardInput) {
  // cat returns only at end of input, so an inherited open input could block it or add text.
  EXPECT_EQ(viaTool("cat; printf done"), "done");
}

TEST(Clipboard, TrimLineEnds) {
  EXPECT_EQ(trimLineEnds("a\r\n\r\n"), "a");
  EXPECT_EQ(trimLineEnds("a \r"), "a ");
  EXPECT_EQ(trimLineEnds("\r\n"), "");
}

}  // namespace
}  // namespace orvane::shell
