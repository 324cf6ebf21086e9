// The "data" of each call's reply: the controller's values in the JSON the
// page reads. Compact, members in a fixed order, escaped as every JSON text
// of the application is.
#pragma once

#include <string>

#include "agent/agent.h"
#include "app/agent_stats.h"
#include "app/controller.h"
#include "app/ledger_view.h"
#include "lending/runner.h"

namespace orvane::page {

// The relay's status: the "status" event, GetStatus's reply and the relay's
// status lines. Keys in a fixed order; "last_err", "since" and
// "token_invalid" only when set.
std::string statusJson(const agent::Status& s);

// "username" and "server" only when not empty.
std::string infoJson(const app::Step0Info& info);

// Every member present (null where a list or an amount has no value); an
// amount as JavaScript would print it.
std::string statsJson(const app::AgentStats& s);

// One day: its totals, the by-model list with the folded rest as one line
// whose "model" is empty and whose "others" counts the models in it, the
// latest requests and the day's pauses and resumes.
std::string ledgerDayJson(const app::LedgerDay& day);
std::string ledgerHistoryJson(const app::LedgerHistory& history);

// The plan's settings, version and reading error, the zones, the plan's
// decision now and today's count.
std::string planJson(const lending::LendingView& v);

// The run as a whole: when it started, the requests it received across
// pauses and restarts, and when the current pause began (null while lending).
std::string runJson(const lending::RunFigures& f);

}  // namespace orvane::page
