#include "common/redact.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Redact, EverySecretEveryTime) {
  struct Case {
    const char* text;
    std::initializer_list<std::string_view> secrets;
    const char* want;
  };
  const Case cases[] = {
      {"websocket: close 4001: bad token tok-1 (tok-1)", {"tok-1", "sk-9"}, "websocket: close 4001: bad token *** (***)"},
      {"key sk-9 and token tok-1", {"tok-1", "sk-9"}, "key *** and token ***"},
      {"nothing secret here", {"tok-1", "sk-9"}, "nothing secret here"},
      {"empty secrets change nothing", {"", ""}, "empty secrets change nothing"},
      // A secret inside another goes with the longer one, not in pieces.
      {"Bearer tok-1-long", {"tok-1", "tok-1-long"}, "Bearer ***"},
      // Overlapping occurrences: each found one is masked, the mask is never searched.
      {"aaaa", {"aa"}, "******"},
      {"*", {"*"}, "***"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.want) << c.text;
}

}  // namespace
}  // namespace orvane
