// The one-member replies of the account interface ({"agent_token": ...},
// {"url": ...}), decoded on their own so that they can be fuzzed.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::app {

// Decodes the first JSON value of `body` as an object with one text member
// `name` (matched exactly or without regard to letter case; the last match
// wins). Null, or an object without the member, gives the empty text; fails
// when the body does not decode or the member is not text.
Result<std::string> textMember(std::string_view body, std::string_view name);

}  // namespace orvane::app
