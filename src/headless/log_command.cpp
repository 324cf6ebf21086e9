#include "headless/log_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "app/config.h"
#include "common/json_write.h"
#include "headless/cli.h"
#include "headless/cli_help.h"
#include "headless/figures.h"
#include "headless/ledger_files.h"
#include "ledger/day.h"
#include "ledger/store.h"

namespace orvane::headless {
namespace {

using ledger::Record;

enum class Form { Table, Json, Csv };

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoUtc(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Model names and paths come from buyers: no control character (a terminal
// escape) reaches the screen.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "–"; }

std::string duration(std::int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string pad(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s + " " : s + std::string(width - w, ' ');
}

std::string jsonLine(const Record& r) {
  json::Writer w;
  auto optNum = [&](const char* key, const std::optional<std::int64_t>& v) {
    w.key(key);
    if (v) w.number(*v);
    else w.null();
  };
  w.beginObject().key("started").string(isoUtc(r.startedMs)).key("path").string(r.path).key("model");
  if (r.model.empty()) w.null();
  else w.string(r.model);
  w.key("streamed").boolean(r.streamed);
  optNum("status", r.status ? std::optional<std::int64_t>(r.status) : std::nullopt);
  w.key("ending").string(r.ending);
  optNum("head_ms", r.headMs);
  w.key("total_ms").number(r.totalMs).key("request_bytes").number(r.requestBytes);
  w.key("answer_bytes").number(r.answerBytes);
  optNum("prompt_tokens", r.promptTokens);
  optNum("completion_tokens", r.completionTokens);
  return w.endObject().take() + "\n";
}

// RFC 4180; a text a spreadsheet would take for a formula is quoted with a
// leading apostrophe.
std::string csvText(std::string s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
    s = "'" + s;
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvLine(const Record& r) {
  auto o = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return isoUtc(r.startedMs) + "," + csvText(r.path) + "," + csvText(r.model) + "," + (r.streamed ? "1" : "0") + "," +
         (r.status ? std::to_string(r.status) : "") + "," + csvText(r.ending) + "," + o(r.headMs) + "," +
         std::to_string(r.totalMs) + "," + std::to_string(r.requestBytes) + "," + std::to_string(r.answerBytes) +
         "," + o(r.promptTokens) + "," + o(r.completionTokens) + "\r\n";
}

std::string table(ledger::Store& store, const std::vector<Record>& records, std::int64_t from, bool today) {
  std::string out;
  auto totals = store.totals(from, INT64_MAX);
  if (totals) {
    out += (today ? "今日（平台日 " + ledger::platformDate(from) + "，UTC+8）"
                  : "自 " + ledger::platformDate(from) + "（平台日，UTC+8）起") +
           "：" + std::to_string(totals->requests) + " 次请求 · 输入 " + std::to_string(totals->promptTokens) +
           " · 输出 " + std::to_string(totals->completionTokens) + " tokens";
    if (totals->unknownUsage > 0) out += "（" + std::to_string(totals->unknownUsage) + " 次没有用量报告）";
    out += "\n";
  }
  if (auto models = store.byModel(from, INT64_MAX); models && !models->empty()) {
    out += "\n按模型：\n";
    for (const auto& m : *models) {
      out += "  " + pad(m.model.empty() ? "（未知）" : printable(m.model), 24) + pad(std::to_string(m.totals.requests) + " 次", 10) +
             "输入 " + pad(std::to_string(m.totals.promptTokens), 12) + "输出 " + std::to_string(m.totals.completionTokens) +
             "\n";
    }
  }
  if (records.empty()) return out + "\n没有记录\n";
  out += "\n" + pad("时间", 21) + pad("模型", 20) + pad("状态", 6) + pad("结束", 16) + pad("首包", 9) + pad("总时长", 9) +
         pad("输入", 9) + pad("输出", 9) + "路径\n";
  for (const Record& r : records) {
    out += pad(ledger::localDateTime(r.startedMs), 21) + pad(r.model.empty() ? "–" : printable(r.model), 20) +
           pad(r.status ? std::to_string(r.status) : "–", 6) + pad(r.ending, 16) +
           pad(r.headMs ? duration(*r.headMs) : "–", 9) + pad(duration(r.totalMs), 9) + pad(opt(r.promptTokens), 9) +
           pad(opt(r.completionTokens), 9) + printable(r.path) + "\n";
  }
  return out;
}

int usageError(CommandIo& io, const std::string& why) {
  std::fprintf(io.err, "orvane-relay log: %s\n%s", why.c_str(), commandUsage(Command::Log).c_str());
  return 2;
}

}  // namespace

int runLog(CommandIo& io, const std::vector<std::string>& args) {
  Form form = Form::Table;
  std::optional<std::string> since;
  auto given = parseOptions(args, commandSpec(Command::Log).options);
  if (!given) return usageError(io, given.error());
  for (const auto& [option, value] : *given) {
    const std::string_view name = option->name;
    if (name == "--json" || name == "--csv") {
      if (form != Form::Table) return usageError(io, "--json and --csv do not go together");
      form = name == "--json" ? Form::Json : Form::Csv;
    } else if (name == "--since") {
      since = value;
    } else if (name == "--config") {
      app::setConfigPath(value);
    }
  }
  std::int64_t from = ledger::platformDayStart(nowMs());
  if (since && !ledger::parsePlatformDate(*since, from)) return usageError(io, "--since takes a date as YYYY-MM-DD");

  auto store = ledger::Store::openExisting(ledgerPath());
  if (!store) {
    std::fprintf(io.err, "orvane-relay log: no ledger yet (%s)\n", store.error().c_str());
    return 1;
  }
  auto records = (*store)->since(from);
  if (!records) {
    std::fprintf(io.err, "orvane-relay log: %s\n", records.error().c_str());
    return 1;
  }
  std::string out;
  if (form == Form::Json) {
    for (const auto& r : *records) out += jsonLine(r);
  } else if (form == Form::Csv) {
    out = "started,path,model,streamed,status,ending,head_ms,total_ms,request_bytes,answer_bytes,prompt_tokens,"
          "completion_tokens\r\n";
    for (const auto& r : *records) out += csvLine(r);
  } else {
    out = table(**store, *records, from, !since);
  }
  std::fwrite(out.data(), 1, out.size(), io.out);
  return 0;
}

}  // namespace orvane::headless
