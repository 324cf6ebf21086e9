// One spreadsheet-safe CSV cell, for every CSV this program writes (the
// page's downloads and `orvane-relay log --csv`). Model names and paths come
// from buyers, so a cell may hold anything: terminal controls, direction
// overrides, or text that a spreadsheet would run as a formula.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// `text` as one RFC 4180 cell, always quoted. Controls and bytes that are not
// UTF-8 (text_controls.h) become U+FFFD. A formula start ("=", "+", "-", "@"
// or their full-width forms), after any spaces (full-width too):
//  - where the cell begins, or a piece after "," or ";" begins (a program
//    that splits at the other separator sees a cell there), gets a "'"
//    before that piece's spaces, which makes it text (OWASP's CSV injection
//    guidance);
//  - after a space, "|", ":" or "(" elsewhere, where a spreadsheet may start
//    reading a new value, gets a "'" at the start of the cell.
// Any thread.
std::string csvCell(std::string_view text);

}  // namespace orvane
