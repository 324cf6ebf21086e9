// The command line's texts in this run's language (cli_language.h), from
// the one table in cli_messages.inc, and the one way it writes counts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "headless/cli_language.h"

namespace orvane::headless {

enum class Msg {
#define M(name, en, zh) name,
#include "headless/cli_messages.inc"
#undef M
  End  // not a text: how many there are
};

const char* text(Msg m, Lang lang);
inline const char* text(Msg m) { return text(m, cliLanguage()); }

// The text with "{1}", "{2}"... replaced by `values`, in this run's language
// (or `lang`'s).
std::string say(Msg m, std::initializer_list<std::string> values);
std::string say(Lang lang, Msg m, std::initializer_list<std::string> values);

// A count as the terminal writes it: in Chinese as the dashboard does
// (plain below 1万, then 万 and 亿 with its rounding), in English with its
// digits in groups of three (360,458). Negative counts keep their sign.
std::string countText(std::int64_t n, Lang lang);
inline std::string countText(std::int64_t n) { return countText(n, cliLanguage()); }

}  // namespace orvane::headless
