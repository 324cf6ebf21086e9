// Texts that come from outside (buyers choose the model name and the path,
// the platform its labels) on their way to a terminal. No control character
// leaves (common/text_controls.h says which); a CSV cell is
// common/csv_cell.h's.
#pragma once

#include <string>
#include <string_view>

#include "common/csv_cell.h"
#include "common/text_controls.h"

namespace orvane::headless {

using text::isControl;
using orvane::csvCell;

// For a terminal: each control and each byte that is not UTF-8 becomes "?".
std::string terminalText(std::string_view s);

// One line of JSON made by json::Writer, with every control left in its
// strings written as a \u escape (the writer leaves DEL, C1 and the
// direction controls as they are).
std::string jsonControlsEscaped(std::string json);

}  // namespace orvane::headless
