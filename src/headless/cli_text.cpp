#include "headless/cli_text.h"

#include <iterator>

#include "headless/figures.h"

namespace orvane::headless {
namespace {

struct Texts {
  const char* en;
  const char* zh;
};

constexpr Texts kTexts[] = {
#define M(name, en, zh) {en, zh},
#include "headless/cli_messages.inc"
#undef M
};

}  // namespace

const char* text(Msg m, Lang lang) {
  const Texts& t = kTexts[static_cast<std::size_t>(m)];
  return lang == Lang::Zh ? t.zh : t.en;
}

std::string say(Lang lang, Msg m, std::initializer_list<std::string> values) {
  const std::string_view pattern = text(m, lang);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "{N}" with one digit: the tables never give a text more than nine values.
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

std::string say(Msg m, std::initializer_list<std::string> values) { return say(cliLanguage(), m, values); }

std::string countText(std::int64_t n, Lang lang) {
  if (n < 0) return "-" + countText(n == INT64_MIN ? INT64_MAX : -n, lang);
  if (lang == Lang::Zh) return fmtNum(static_cast<double>(n));
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace orvane::headless
