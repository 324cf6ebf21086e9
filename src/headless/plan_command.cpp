/*
 * Carries out the `plan` command: changes the lending plan from the options given, or just reads
 * it, then prints the plan as it stands with today's tokens. Options are first collected as name
 * and value pairs and tried on a scratch PlanSettings; then the same apply() runs again inside the
 * file edit. Wrong usage returns 2, a plan file that cannot be read or saved returns 1, and a
 * missing ledger merely leaves out today's count.
 */
#include "headless/plan_command.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "app/config.h"
#include "headless/cli.h"
#include "headless/cli_help.h"
#include "headless/cli_text.h"
#include "headless/ledger_files.h"
#include "headless/lower_words.h"
#include "ledger/day.h"
#include "ledger/store.h"
#include "lending/plan_file.h"
#include "lending/wording.h"
#include "lending/zone.h"

namespace orvane::headless {
namespace {

using lending::PlanSettings;

// Prints the reason and then the command's usage; 2 sets wrong usage apart from the 1 for a file
// failure.
int usageError(CommandIo& io, const std::string& why) {
  std::fprintf(io.err, "orvane-relay plan: %s\n%s", why.c_str(), commandUsage(Command::Plan).c_str());
  return 2;
}

// Digits as a person may type them: full-width ones too, and grouped
// (1,000,000).
std::string asciiDigits(const std::string& s) {
  std::string out;
  for (char c : lending::plainAscii(s)) {
    if (c != ',' && c != '_') out.push_back(c);
  }
  return out;
}

bool wholeNumber(const std::string& raw, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  const std::string s = asciiDigits(raw);
  // At most 12 digits reach stoll, so it can neither overflow nor throw. Signs, spaces and an
  // empty value are refused by the same line.
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

// Empty parts are kept, so "a,,b" gives "a", "" and "b", and an empty string gives one empty part.
// The caller decides whether an empty part is an error.
std::vector<std::string> split(const std::string& s, const std::string& seps) {
  std::vector<std::string> out;
  std::string part;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The ideographic comma and the full-width comma separate too.
    if (s.compare(i, 3, "，") == 0 || s.compare(i, 3, "、") == 0) {
      out.push_back(part);
      part.clear();
      // Each of these commas is three bytes in UTF-8: two are skipped here and the third by the
      // loop.
      i += 2;
    } else if (seps.find(s[i]) != std::string::npos) {
      out.push_back(part);
      part.clear();
    } else {
      part.push_back(s[i]);
    }
  }
  out.push_back(part);
  return out;
}

// Applies one option to `s`; the failure is the usage text's reason.
Result<void> apply(const std::string& name, const std::string& value, PlanSettings& s) {
  if (name == "--hours") {
    // New hours replace the old ones rather than adding to them. A bad part leaves `s` half
    // filled, so callers must drop it on failure, as both in runPlan() do.
    s.windows.clear();
    if (value == "off") return {};
    for (const auto& part : split(value, ",")) {
      auto w = lending::parseWindow(part, planWords(cliLanguage()));
      if (!w) return fail("--hours " + part + ": " + w.error());
      s.windows.push_back(*w);
    }
    return {};
  }
  if (name == "--zone") {
    if (value == "machine") {
      // An empty zone stands for the machine's, and runPlan() reads it that way when printing.
      s.zone.clear();
      return {};
    }
    // The lookup is a check; what is stored is the name as typed, not the zone found.
    if (auto z = lending::Zone::named(value, planWords(cliLanguage())); !z) return fail("--zone: " + z.error());
    s.zone = value;
    return {};
  }
  if (name == "--daily-tokens") {
    std::int64_t n = 0;
    // 0 means no cap, which is why a typed number has to be at least 1.
    if (value == "off" || value == lending::kNoCap) n = 0;
    else if (!wholeNumber(value, 1, 1'000'000'000'000, n)) return fail(text(Msg::PlanBadDailyTokens));
    s.dailyTokens = n;
    return {};
  }
  if (name == "--quota-guard") {
    if (value == "off") {
      s.quotaRefusals = 0;
      return {};
    }
    auto parts = split(asciiDigits(value), "/");
    // The third number is optional and defaults to the cooldown already set: "5/10" means 5
    // refusals in 10 minutes and keeps it, "5/10/60" also sets it to 60 minutes.
    std::int64_t n = 0, m = 0, c = s.cooldownMinutes;
    if ((parts.size() != 2 && parts.size() != 3) || !wholeNumber(parts[0], 1, 1000, n) ||
        !wholeNumber(parts[1], 1, 1440, m) || (parts.size() == 3 && !wholeNumber(parts[2], 1, 10080, c)))
      return fail(text(Msg::PlanBadQuotaGuard));
    // Assigned after all parts have passed, so a bad third number changes nothing. The ranges
    // checked above fit an int.
    s.quotaRefusals = static_cast<int>(n);
    s.quotaMinutes = static_cast<int>(m);
    s.cooldownMinutes = static_cast<int>(c);
    return {};
  }
  if (name == "--keep-days") {
    std::int64_t n = 0;
    // 0 is allowed here and is described as keeping none.
    if (!wholeNumber(value, 0, 3650, n)) return fail(text(Msg::PlanBadKeepDays));
    s.keepDays = static_cast<int>(n);
    return {};
  }
  return fail(say(Msg::ErrUnexpected, {name}));
}

// Today's tokens toward the cap, and how many of them are estimates.
struct TodayTokens {
  std::int64_t tokens = 0;
  std::int64_t estimated = 0;
};

// Builds the printed text, one line each for hours, cap, guard and keeping. `nowMs` matters for
// the zone's label, which is asked for at that moment; without `today` the cap line ends after the
// cap.
std::string describe(const PlanSettings& s, const lending::Zone& zone, std::int64_t nowMs,
                     std::optional<TodayTokens> today) {
  const bool zh = cliLanguage() == Lang::Zh;
  std::string out = text(Msg::PlanHours);
  if (s.windows.empty()) {
    out += text(Msg::PlanAllDay);
  } else {
    for (std::size_t i = 0; i < s.windows.size(); ++i)
      out += (i ? (zh ? "、" : ", ") : "") + lending::windowText(s.windows[i]);
    // A zone named by its offset ("UTC") is said once.
    const std::string name = zone.name(), label = zone.label(nowMs);
    out += name == label ? say(Msg::PlanHoursZoneOnce, {name}) : say(Msg::PlanHoursZone, {name, label});
  }
  out += "\n" + std::string(text(Msg::PlanCap));
  out += s.dailyTokens > 0 ? say(Msg::PlanCapTokens, {lending::grouped(s.dailyTokens)}) : text(Msg::PlanNoCap);
  if (today && today->estimated > 0)
    out += say(Msg::PlanTodayEstimated, {lending::grouped(today->tokens), lending::grouped(today->estimated)});
  else if (today)
    out += say(Msg::PlanToday, {lending::grouped(today->tokens)});
  out += "\n" + std::string(text(Msg::PlanGuard));
  out += s.quotaRefusals > 0 ? say(Msg::PlanGuardOn, {std::to_string(s.quotaMinutes), std::to_string(s.quotaRefusals),
                                                      std::to_string(s.cooldownMinutes)})
                             : text(Msg::PlanGuardOff);
  out += "\n" + std::string(text(Msg::PlanKeep));
  out += s.keepDays > 0 ? say(Msg::PlanKeepDays, {std::to_string(s.keepDays)}) : text(Msg::PlanKeepNone);
  return out + "\n";
}

}  // namespace

int runPlan(CommandIo& io, const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> changes;
  auto given = parseOptions(args, commandSpec(Command::Plan).options);
  if (!given) return usageError(io, given.error());
  for (const auto& [option, value] : *given) {
    if (std::string_view(option->name) == "--config") {
      // Takes effect during parsing, before planPath() and ledgerPath() are asked, wherever the
      // option stands among the others.
      app::setConfigPath(value);
    } else {
      changes.emplace_back(option->name, value);
    }
  }
  // Every change is checked before the file is touched.
  PlanSettings probe;
  // The scratch settings start from the defaults, not from the file. That is enough, because
  // whether apply() accepts a value does not depend on what was set before.
  for (const auto& [name, value] : changes) {
    if (auto r = apply(name, value, probe); !r) return usageError(io, r.error());
  }
  const std::string path = planPath();
  PlanSettings s;
  if (!changes.empty()) {
    // Under the plan's lock, from the file as it is now: an edit made
    // meanwhile by the dashboard or another `plan` is kept.
    auto saved = lending::editPlanFile(path, std::nullopt, [&](PlanSettings base) -> Result<PlanSettings> {
      // `base` is a copy, so a failure here returns the error and drops the partly changed
      // settings.
      for (const auto& [name, value] : changes) {
        if (auto r = apply(name, value, base); !r) return fail(r.error());
      }
      return base;
    }, planWords(cliLanguage()));
    if (!saved) {
      std::fprintf(io.err, "orvane-relay plan: %s\n", saved.error().c_str());
      return 1;
    }
    // What is printed below are the settings as saved, including parts this command did not touch.
    s = saved->settings;
    std::string saidSaved = say(Msg::PlanSaved, {path}) + (s.keepDays == 0 ? text(Msg::PlanSavedKeep) : "");
    std::fprintf(io.out, "%s\n", saidSaved.c_str());
  } else {
    auto loaded = lending::loadPlan(path, planWords(cliLanguage()));
    if (!loaded) {
      std::fprintf(io.err, "orvane-relay plan: %s\n", say(Msg::PlanUnreadable, {loaded.error()}).c_str());
      return 1;
    }
    s = *loaded;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The machine's zone remains if the plan names none or its name is not found; printing goes on
  // either way.
  lending::Zone zone = lending::Zone::machine();
  if (!s.zone.empty()) {
    if (auto z = lending::Zone::named(s.zone)) zone = *z;
  }
  // Counted as the running relay counts toward the cap: answers without a
  // usage report by their estimate.
  std::optional<TodayTokens> today;
  // openExisting() failing is no error for this command: `today` stays empty and the plan is still
  // shown.
  if (auto store = ledger::Store::openExisting(ledgerPath())) {
    // The day is the platform's, worked out from the time alone, and not a day in the plan's zone.
    const std::int64_t day = ledger::platformDayStart(now);
    auto t = (*store)->totals(day, day + ledger::kDayMs);
    // Estimates are part of the total and also kept apart: 700 prompt, 200 completion and 100
    // estimated tokens give 1000, of which 100 are estimated.
    if (t) today = TodayTokens{t->promptTokens + t->completionTokens + t->estimatedTokens, t->estimatedTokens};
  }
  std::string text = describe(s, zone, now, today);
  std::fwrite(text.data(), 1, text.size(), io.out);
  return 0;
}

}  // namespace orvane::headless
