// Texts that come from outside (buyers choose the model name and the path,
// the platform its labels) on their way to a terminal or a spreadsheet. No
// control character leaves: C0, DEL, C1 (U+0080–U+009F, which some
// terminals read as ESC sequences: U+009B CSI, U+009D OSC) and the
// invisible direction controls that reorder what a reader sees (U+061C,
// U+200E, U+200F, U+202A–U+202E, U+2066–U+2069). Bytes that are not UTF-8
// count as controls too.
#pragma once

#include <string>
#include <string_view>

namespace orvane::headless {

bool isControl(char32_t cp);

// For a terminal: each control and each byte that is not UTF-8 becomes "?".
std::string terminalText(std::string_view s);

// One line of JSON made by json::Writer, with every control left in its
// strings written as a \u escape (the writer leaves DEL, C1 and the
// direction controls as they are).
std::string jsonControlsEscaped(std::string json);

// One CSV cell (RFC 4180) that no spreadsheet runs: controls become "?",
// and where a cell begins, or a piece after "," or ";" begins (a program
// that splits at the other separator sees a cell there), an "=", "+", "-"
// or "@" after any spaces (full-width forms too) gets a "'" before the
// spaces, which makes it text (OWASP's CSV injection guidance).
std::string csvCell(std::string_view s);

}  // namespace orvane::headless
