// Reading JSON the way every reader of this program does: invalid UTF-8 is
// taken as U+FFFD, object keys match field names exactly or without regard to
// letter case, and members keep the order they had in the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::app::jsonread {

using Value = nlohmann::ordered_json;

// Parses `text`. With `firstValueOnly`, parsing stops after the first complete
// value and anything after it is ignored; otherwise only white space may
// follow. Fails with the reader's message when the text is not well-formed.
Result<Value> parse(std::string_view text, bool firstValueOnly);

// True when an object key selects the field named `field` (an ASCII name):
// equal, or equal without regard to letter case.
bool keyMatches(std::string_view key, std::string_view field);

// "string", "number", "bool", "array", "object" or "null", for messages.
const char* kindName(const Value& v);

// Text of a type error naming the member, e.g. for a number where text belongs.
std::string typeError(const Value& v, std::string_view member, std::string_view want);

}  // namespace orvane::app::jsonread
