/*
 * Looks up texts, fills in their values and writes counts. The table is made from the same list as
 * the Msg enum, so a message's number is its row; Msg::End has no row and must not be passed to
 * text().
 */
#include "headless/cli_text.h"

#include "common/fill_in.h"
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
  return fillIn(text(m, lang), values);
}

std::string say(Msg m, std::initializer_list<std::string> values) { return say(cliLanguage(), m, values); }

std::string countText(std::int64_t n, Lang lang) {
  if (n < 0) return "-" + countText(n == INT64_MIN ? INT64_MAX : -n, lang);
  if (lang == Lang::Zh) return fmtNum(static_cast<double>(n));
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits is left: 1234567 becomes 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace orvane::headless
