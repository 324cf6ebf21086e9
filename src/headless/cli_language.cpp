/*
 * Chooses Chinese or English from the locale variables and keeps the choice in one atomic.
 * cliLanguage() fills it on first use, and useLanguage() overwrites it.
 */
#include "headless/cli_language.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace orvane::headless {
namespace {

// "zh_CN.UTF-8", "zh", "zh_TW@x" are Chinese; "en_GB", "en" English.
std::optional<Lang> spoken(std::string_view locale) {
  std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  if (language == "zh") return Lang::Zh;
  if (language == "en") return Lang::En;
  return std::nullopt;
}

std::atomic<int> chosen{-1};  // -1: not yet read

}  // namespace

Lang languageFrom(const std::function<const char*(const char*)>& env) {
  auto set = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = set(name);
    if (!locale.empty()) break;
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return Lang::En;
  std::string_view list = set("LANGUAGE");
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    // Entries in other languages are passed over: "fr:zh_CN:en" gives Chinese. If none matches,
    // the locale decides.
    if (auto lang = spoken(list.substr(0, colon))) return *lang;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return spoken(locale).value_or(Lang::En);
}

Lang cliLanguage() {
  int now = chosen.load();
  if (now < 0) {
    now = static_cast<int>(languageFrom([](const char* name) { return std::getenv(name); }));
    // If another thread or useLanguage() has stored a language meanwhile, the exchange fails and
    // leaves that value in `expected`. It is returned instead of this thread's own reading, so
    // callers don't disagree.
    int expected = -1;
    if (!chosen.compare_exchange_strong(expected, now)) now = expected;
  }
  return static_cast<Lang>(now);
}

void useLanguage(Lang lang) { chosen.store(static_cast<int>(lang)); }

}  // namespace orvane::headless
