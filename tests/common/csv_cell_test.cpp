// Every CSV this program writes goes through one cell rule: buyers choose
// the model name and the path, so a cell may be hostile.
#include "common/csv_cell.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(CsvCell, HostileTextStaysOneInertCell) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"glm-4.6", "\"glm-4.6\""},
      {"模型-一", "\"模型-一\""},
      {"/api/paas/v4/chat/completions", "\"/api/paas/v4/chat/completions\""},
      {"a=1", "\"a=1\""},
      {"", "\"\""},
      // Quotes and separators stay inside the one cell.
      {"say \"hi\", ok", "\"say \"\"hi\"\", ok\""},
      {"a;b", "\"a;b\""},
      // A formula where the cell begins, after any spaces.
      {"=1+1", "\"'=1+1\""},
      {"+1", "\"'+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {" =1+1", "\"' =1+1\""},
      {"\u3000=1+1", "\"'\u3000=1+1\""},
      {"\xef\xbc\x9d" "1", "\"'\xef\xbc\x9d" "1\""},  // full-width "="
      {"\xef\xbc\xa0x", "\"'\xef\xbc\xa0x\""},        // full-width "@"
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
      // A piece after "," or ";" is a cell to a program splitting there.
      {"a;=1+1", "\"a;'=1+1\""},
      {"a, @x", "\"a,' @x\""},
      {"a;\u3000\xef\xbc\x8b" "1", "\"a;'\u3000\xef\xbc\x8b" "1\""},  // full-width space and "+"
      // Elsewhere, where a spreadsheet may start reading a value: the cell is text.
      {"a =1", "\"'a =1\""},
      {"x|=1", "\"'x|=1\""},
      {"f(-1)", "\"'f(-1)\""},
      {"t:@x", "\"'t:@x\""},
      // Controls and bytes that are not UTF-8 never reach the sheet.
      {"\t=1+1", "\"" FFFD "=1+1\""},
      {"\r=1+1", "\"" FFFD "=1+1\""},
      {"x\x1b]0;PWNED\x07y", "\"x" FFFD "]0;PWNED" FFFD "y\""},
      {"\x1b]0;=x\x07", "\"" FFFD "]0;'=x" FFFD "\""},
      {std::string("a\0b", 3), "\"a" FFFD "b\""},
      {"\xC2\x9B" "31m", "\"" FFFD "31m\""},               // C1 CSI
      {"abc\xE2\x80\xAE" "fed", "\"abc" FFFD "fed\""},     // right-to-left override
      {"\xE2\x81\xA6x", "\"" FFFD "x\""},                  // left-to-right isolate
      {"a\xE2\x80\x8F" "b\xD8\x9C" "c", "\"a" FFFD "b" FFFD "c\""},  // right-to-left mark, Arabic letter mark
      {"\xFF\xC0\xAF", "\"" FFFD FFFD FFFD "\""},
      {"\xE2\x80\xAE=1", "\"" FFFD "=1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane
