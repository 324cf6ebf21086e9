#include "headless/plan_command.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "app/config.h"
#include "headless/cli.h"
#include "headless/cli_help.h"
#include "headless/ledger_files.h"
#include "ledger/day.h"
#include "ledger/plan_file.h"
#include "ledger/store.h"

namespace orvane::headless {
namespace {

using ledger::PlanSettings;

int usageError(CommandIo& io, const std::string& why) {
  std::fprintf(io.err, "orvane-relay plan: %s\n%s", why.c_str(), commandUsage(Command::Plan).c_str());
  return 2;
}

bool wholeNumber(const std::string& s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

// Applies one option to `s`; the failure is the usage text's reason.
Result<void> apply(const std::string& name, const std::string& value, PlanSettings& s) {
  if (name == "--hours") {
    s.windows.clear();
    if (value == "off") return {};
    for (const auto& part : split(value, ',')) {
      ledger::LendWindow w;
      if (!ledger::parseWindow(part, w)) return fail("--hours takes HH:MM-HH:MM, comma-separated, or off");
      s.windows.push_back(w);
    }
    if (s.windows.empty()) return fail("--hours takes HH:MM-HH:MM, comma-separated, or off");
    return {};
  }
  if (name == "--daily-tokens") {
    std::int64_t n = 0;
    if (value == "off") n = 0;
    else if (!wholeNumber(value, 1, 1'000'000'000'000, n)) return fail("--daily-tokens takes a number of tokens or off");
    s.dailyTokens = n;
    return {};
  }
  if (name == "--quota-guard") {
    if (value == "off") {
      s.quotaRefusals = 0;
      return {};
    }
    auto parts = split(value, '/');
    std::int64_t n = 0, m = 0, c = s.cooldownMinutes;
    if ((parts.size() != 2 && parts.size() != 3) || !wholeNumber(parts[0], 1, 1000, n) ||
        !wholeNumber(parts[1], 1, 1440, m) || (parts.size() == 3 && !wholeNumber(parts[2], 1, 10080, c)))
      return fail("--quota-guard takes REFUSALS/MINUTES[/COOLDOWN-MINUTES] or off");
    s.quotaRefusals = static_cast<int>(n);
    s.quotaMinutes = static_cast<int>(m);
    s.cooldownMinutes = static_cast<int>(c);
    return {};
  }
  if (name == "--keep-days") {
    std::int64_t n = 0;
    if (!wholeNumber(value, 0, 3650, n)) return fail("--keep-days takes 0 (no ledger) to 3650");
    s.keepDays = static_cast<int>(n);
    return {};
  }
  return fail("unexpected argument " + name);
}

std::string describe(const PlanSettings& s, std::optional<std::int64_t> todayTokens) {
  std::string out = "出租时段：";
  if (s.windows.empty()) {
    out += "全天";
  } else {
    for (std::size_t i = 0; i < s.windows.size(); ++i) out += (i ? "、" : "") + ledger::windowText(s.windows[i]);
    out += "（本机时间）";
  }
  out += "\n每日上限：";
  out += s.dailyTokens > 0 ? std::to_string(s.dailyTokens) + " tokens（按平台日，UTC+8）" : "不限";
  if (todayTokens) out += "，今日已出租 " + std::to_string(*todayTokens) + " tokens";
  out += "\n额度保护：";
  out += s.quotaRefusals > 0 ? std::to_string(s.quotaMinutes) + " 分钟内被服务商拒绝 " + std::to_string(s.quotaRefusals) +
                                   " 次（额度或限流）则暂停 " + std::to_string(s.cooldownMinutes) + " 分钟"
                             : "关闭";
  out += "\n记录保留：";
  out += s.keepDays > 0 ? std::to_string(s.keepDays) + " 天" : "不记录";
  return out + "\n";
}

}  // namespace

int runPlan(CommandIo& io, const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> changes;
  auto given = parseOptions(args, commandSpec(Command::Plan).options);
  if (!given) return usageError(io, given.error());
  for (const auto& [option, value] : *given) {
    if (std::string_view(option->name) == "--config") {
      app::setConfigPath(value);
    } else {
      changes.emplace_back(option->name, value);
    }
  }
  const std::string path = planPath();
  auto loaded = ledger::loadPlan(path);
  if (!loaded) {
    std::fprintf(io.err, "orvane-relay plan: %s\n", loaded.error().c_str());
    return 1;
  }
  PlanSettings s = *loaded;
  for (const auto& [name, value] : changes) {
    if (auto r = apply(name, value, s); !r) return usageError(io, r.error());
  }
  if (!changes.empty()) {
    if (auto r = ledger::savePlan(path, s); !r) {
      std::fprintf(io.err, "orvane-relay plan: %s\n", r.error().c_str());
      return 1;
    }
    std::fprintf(io.out, "✓ 已保存 %s（已在运行的 orvane-relay 需重启才会生效）\n", path.c_str());
  }
  std::optional<std::int64_t> today;
  if (auto store = ledger::Store::openExisting(ledgerPath())) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto t = (*store)->totals(ledger::platformDayStart(now), INT64_MAX);
    if (t) today = t->promptTokens + t->completionTokens;
  }
  std::string text = describe(s, today);
  std::fwrite(text.data(), 1, text.size(), io.out);
  return 0;
}

}  // namespace orvane::headless
