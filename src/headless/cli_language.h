// The command line speaks one language per run: Chinese when the user's
// locale for messages is Chinese, English otherwise. The locale is read the
// way gettext reads it, so orvane-relay agrees with the system's own tools.
#pragma once

#include <functional>
#include <optional>

namespace orvane::headless {

enum class Lang { En, Zh };

// The language for messages from the environment `env` (a variable's value,
// or null when unset):
//  - the locale is the first set of LC_ALL, LC_MESSAGES, LANG; none, "C" or
//    "POSIX" is the C locale, which is English and ignores LANGUAGE;
//  - otherwise LANGUAGE, a list such as "zh_CN:en", decides by its first
//    entry in a language this program speaks;
//  - otherwise the locale's own language does.
Lang languageFrom(const std::function<const char*(const char*)>& env);

// This run's language: the process environment's, read once. Any thread.
Lang cliLanguage();
// Fixes this run's language (tests that call the command line's functions
// in process). Call before any text is made.
void useLanguage(Lang lang);

}  // namespace orvane::headless
