// One spreadsheet-safe CSV cell. Model names and paths come from buyers, so a
// cell may hold anything: terminal controls, bidi overrides, or text that a
// spreadsheet would run as a formula.
#pragma once

#include <string>
#include <string_view>

namespace orvane::app {

// `text` as one RFC 4180 cell, always quoted. C0 and C1 controls, DEL, the
// bidi controls (U+202A–U+202E, U+2066–U+2069) and bytes that are not UTF-8
// become U+FFFD. A formula start (= + - @) at the beginning, after leading
// white space or after a separator is neutralised with a leading apostrophe.
std::string csvCell(std::string_view text);

}  // namespace orvane::app
