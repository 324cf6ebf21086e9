// What the layers below the command line report as values (a plan's fault,
// a system error, a ledger's note, why the relay is offline), worded in the
// run's language from the message table. The page keeps its own words.
#pragma once

#include <string>

#include "agent/tunnel/offline.h"
#include "headless/cli_language.h"
#include "ledger/note.h"
#include "lending/plan_words.h"

namespace orvane::headless {

// A plan's faults.
lending::PlanWords planWords(Lang lang);

// The ledger's notes about its file.
ledger::NoteWords noteWords(Lang lang);

// Why the relay is offline.
std::string offlineText(Lang lang, const tunnel::Offline& why);

// A system error: `sysText` is the system's own (English) text for errno
// `err`; the common ones have words of their own.
std::string systemText(Lang lang, const std::string& sysText, int err);

}  // namespace orvane::headless
