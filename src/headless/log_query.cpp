/*
 * Turns the words after the command into a LogQuery in two passes. The first loop only collects
 * options, since they may come in any order; the checks, the span and the default limit follow
 * once all are known. Dates are worked out as starts of the platform's days, and the end of the
 * span is exclusive. The first problem found ends the reading with its message.
 */
#include "headless/log_query.h"

#include <algorithm>
#include <string_view>

#include "headless/cli.h"
#include "headless/cli_text.h"
#include "ledger/day.h"

namespace orvane::headless {
namespace {

constexpr int kMaxDays = 3650;

// Digits only, so signs and spaces fail. The cap of 12 characters keeps stoll from overflowing.
// `out` may be set even when the range check fails, so use it only on true.
bool wholeNumber(const std::string& s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

}  // namespace

Result<LogQuery> readLogQuery(const std::vector<std::string>& args, std::int64_t now) {
  auto given = parseOptions(args, commandSpec(Command::Log).options);
  if (!given) return fail(given.error());
  LogQuery q;
  const char* formOption = nullptr;
  std::optional<std::string> since, until, limit;
  std::optional<std::int64_t> days;
  for (const auto& [option, value] : *given) {
    const std::string_view name = option->name;
    if (name == "--json" || name == "--csv" || name == "--wide") {
      // Compares pointers, not characters: an option's own name pointer passes, another form's is
      // refused.
      if (formOption && formOption != option->name) return fail(say(Msg::ErrNotTogether, {formOption, option->name}));
      formOption = option->name;
      q.form = name == "--json" ? LogForm::Json : name == "--csv" ? LogForm::Csv : LogForm::Wide;
    } else if (name == "--since") {
      since = value;
    } else if (name == "--until") {
      until = value;
    } else if (name == "--days") {
      std::int64_t n = 0;
      if (!wholeNumber(value, 1, kMaxDays, n)) return fail(say(Msg::LogBadDays, {std::to_string(kMaxDays)}));
      days = n;
    } else if (name == "--limit") {
      limit = value;
    } else if (name == "--summary") {
      q.summary = true;
    } else if (name == "--config") {
      q.config = value;
    }
  }
  // Both would set the start of the span. Either one may go with --until.
  if (since && days) return fail(say(Msg::ErrNotTogether, {"--since", "--days"}));
  if (q.summary && limit) return fail(say(Msg::ErrNotTogether, {"--summary", "--limit"}));
  if (q.summary && q.form == LogForm::Wide) return fail(say(Msg::ErrNotTogether, {"--summary", "--wide"}));

  const std::int64_t today = ledger::platformDayStart(now);
  std::int64_t lastDay = today;  // the start of the span's last day
  if (until && !ledger::parsePlatformDate(*until, lastDay)) return fail(say(Msg::LogBadDate, {"--until"}));
  // Counts back from the last day, which is itself included: --days 7 --until 2026-12-17 starts on
  // 2026-12-11. A --since replaces this start below.
  q.fromMs = lastDay - (days.value_or(1) - 1) * ledger::kDayMs;
  if (since && !ledger::parsePlatformDate(*since, q.fromMs)) return fail(say(Msg::LogBadDate, {"--since"}));
  if (until && q.fromMs > lastDay) return fail(text(Msg::LogUntilBeforeSince));
  // A --since later than today moves the last day along, so the span's name does not end before it
  // starts.
  if (!until) lastDay = std::max(lastDay, q.fromMs);
  // Without --until the span runs on past today: a clock set back since
  // still shows what it wrote.
  q.toMs = until ? lastDay + ledger::kDayMs : INT64_MAX;

  if (!since && !until && !days) q.span = say(Msg::LogSpanToday, {ledger::platformDate(today)});
  else if (q.fromMs == lastDay) q.span = say(Msg::LogSpanDay, {ledger::platformDate(lastDay)});
  else q.span = say(Msg::LogSpanDays, {ledger::platformDate(q.fromMs), ledger::platformDate(lastDay)});

  const bool table = q.form == LogForm::Table || q.form == LogForm::Wide;
  // JSON and CSV give all requests by default. Set before --limit is read, which overrides it in
  // any form.
  q.latest = table ? kLogTableLatest : -1;
  if (limit) {
    std::int64_t n = 0;
    if (*limit == "all") q.latest = -1;
    else if (wholeNumber(*limit, 1, 1'000'000'000'000, n)) q.latest = n;
    else return fail(text(Msg::LogBadLimit));
  }
  return q;
}

}  // namespace orvane::headless
