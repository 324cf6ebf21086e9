// A message pattern with its values put in: "{1}", "{2}"... stand for the
// values, in whatever order each language needs. Pure; any thread.
#pragma once

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace orvane {

// `values` is any list of strings: an initializer list or a vector.
template <class Values>
std::string fillIn(std::string_view pattern, const Values& values) {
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

inline std::string fillIn(std::string_view pattern, std::initializer_list<std::string> values) {
  return fillIn<std::initializer_list<std::string>>(pattern, values);
}

}  // namespace orvane
