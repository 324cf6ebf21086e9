// Operations return their result together with an error that carries one
// plain text (no code); nothing is thrown across a boundary.
#pragma once

#include <optional>
#include <string>

namespace orvane::app {

// No value: success. A value: the failure's message, shown to the user as is.
using Error = std::optional<std::string>;

}  // namespace orvane::app
