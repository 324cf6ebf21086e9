// A message pattern with its values put in: "{1}", "{2}"... stand for the
// values, in whatever order each language needs. Pure; any thread.
#pragma once

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace orvane {

inline std::string fillIn(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "{N}" with one digit: no text takes more than nine values.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      auto at = static_cast<std::size_t>(pattern[i + 1] - '1');
      if (at < values.size()) out += *std::next(values.begin(), static_cast<std::ptrdiff_t>(at));
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace orvane
