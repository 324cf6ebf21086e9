/*
 * Turns ledger rows into finished lines of text, each with its own line end, and neither reads the
 * ledger nor writes output itself. Rows for people pass through the padding helpers and are
 * trimmed on the right, and every header is built from the same widths as its rows, so the two
 * must change together. JSON and CSV rows take raw values, with times in UTC, and ignore the
 * language. In all forms a token count nobody reported stays distinct from zero, a rule that
 * tokenSum and summaryLine each apply to sums.
 */
#include "headless/log_forms.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/json_write.h"
#include "headless/cli_text.h"
#include "headless/figures.h"
#include "headless/safe_text.h"
#include "ledger/day.h"

namespace orvane::headless {
namespace {

using ledger::Record;
using ledger::Totals;

constexpr const char* kUnknown = "—";  // no usage report, no status

// Column widths of the 80-column table: time, model, status, ending, total,
// input, output, one space apart (79 columns). The time is to the minute, with
// its zone, "12-18 14:05 UTC+8" (--wide has the seconds); the model takes what
// the zone's label leaves. A total takes up to 6 ("999.9s"), a count of
// tokens up to 11 ("123,456,789").
constexpr std::size_t kStatus = 4, kEnding = 9, kTotal = 6, kTokens = 11;
constexpr std::size_t kTableWidth = 79;

// Cuts by position, so it depends on localDateTime's exact layout: 11 characters from 5 give
// "12-18 14:05", and the tail from 19 gives " UTC+8" with its leading space, 17 in all. The year
// and the seconds drop out.
std::string tableTime(std::int64_t ms) {
  const std::string t = ledger::localDateTime(ms);  // "YYYY-MM-DD HH:MM:SS UTC+8"
  return t.substr(5, 11) + t.substr(19);
}

// This machine's zone has one label's width all year but for a few zones
// (UTC+9:30 and UTC+10:30): the width now is the column's.
std::size_t timeWidth() {
  // Measured once and kept for the life of the process, so the header and each row agree on the
  // width even if the label would change meanwhile.
  static const std::size_t width = tableTime(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count())
                                       .size();
  return width;
}

// The 6 is the spaces between seven columns. With a 17-wide time this leaves 79 - 6 - 17 - 4 - 9 -
// 6 - 22 = 15 for the model; a longer zone label takes its extra width from here.
std::size_t modelWidth() { return kTableWidth - 6 - timeWidth() - kStatus - kEnding - kTotal - 2 * kTokens; }
// The summary's: day, model, and four counts, each with a space before it.
constexpr std::size_t kDay = 11, kSumModel = 20, kCount = 12;

// UTC with milliseconds, whatever zone the machine is in: 1500 gives "1970-01-01T00:00:01.500Z".
// The division drops the milliseconds, so the remainder puts them back.
std::string isoUtc(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// The unit and precision follow the size: 999 gives "999ms", 1500 gives "1.5s", and from 1000000
// the decimal goes, so 1234567 gives "1235s".
std::string duration(std::int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 1000000 ? "%.1fs" : "%.0fs", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Only a missing value becomes the dash; a reported 0 is still printed as a count.
std::string tokens(const std::optional<std::int64_t>& v, Lang lang) { return v ? countText(*v, lang) : kUnknown; }

// For the table, --wide and summary rows only. JSON and CSV test for the empty name themselves,
// because a translated word there would look like a real model.
std::string modelName(const std::string& model, Lang lang) {
  return model.empty() ? text(Msg::LogUnknownModel, lang) : terminalText(model);
}

// A sum of tokens is known when at least one of its requests reported.
std::string tokenSum(std::int64_t sum, const Totals& t, Lang lang) {
  // With 3 requests and 3 unknown the sum of 0 means nothing and shows as the dash; with 2 unknown
  // the sum of the one report is shown, and the last column tells how many are missing.
  return t.requests > 0 && t.unknownUsage == t.requests ? kUnknown : countText(sum, lang);
}

// name, requests, input, output, requests without a report (blank for none)
std::string countCell(const std::string& s) { return " " + padLeft(s, kCount - 1); }

// The lead is cut to one less than its width before padding, so even a long name keeps a space
// after it. The full width is leadWidth + 48: 20 with the day's 11, or 29 with an indent of 2,
// both come to 79.
std::string countsRow(const std::string& lead, std::size_t leadWidth, const Totals& t, Lang lang) {
  return padRight(fitWidth(lead, leadWidth - 1), leadWidth) + countCell(countText(t.requests, lang)) +
         countCell(tokenSum(t.promptTokens, t, lang)) + countCell(tokenSum(t.completionTokens, t, lang)) +
         countCell(t.unknownUsage > 0 ? countText(t.unknownUsage, lang) : "");
}

std::string countsHeader(const std::string& lead, std::size_t leadWidth, Lang lang) {
  return padRight(lead, leadWidth) + countCell(text(Msg::ColRequests, lang)) + countCell(text(Msg::ColInput, lang)) +
         countCell(text(Msg::ColOutput, lang)) + countCell(text(Msg::ColUnreported, lang));
}

// An empty cell rather than 0, so a spreadsheet does not count a missing report as a number.
std::string optNumber(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// Closes the object, so callers must leave it open and add nothing afterwards. The escaping runs
// over the whole finished text, which covers every string field at once.
std::string jsonLine(json::Writer& w) { return jsonControlsEscaped(w.endObject().take()) + "\n"; }

// The key is written even without a value, so each line has the same set of keys.
void optJson(json::Writer& w, const char* key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

// The model and the ending are cut to their columns because both are free text, and one long value
// would push the numbers out of line. A status of 0 stands for none and shows as the dash.
std::string tableLine(const Record& r, Lang lang) {
  const std::string status = r.status ? std::to_string(r.status) : kUnknown;
  return padRight(tableTime(r.startedMs), timeWidth()) + " " +
         padRight(fitWidth(modelName(r.model, lang), modelWidth()), modelWidth()) + " " + padLeft(status, kStatus) + " " +
         padRight(fitWidth(terminalText(r.ending), kEnding), kEnding) + " " + padLeft(duration(r.totalMs), kTotal) +
         " " + padLeft(tokens(r.promptTokens, lang), kTokens) + " " + padLeft(tokens(r.completionTokens, lang), kTokens);
}

// Nothing is cut here, since this form is for full detail. The path comes last, where its length
// cannot shift another column. The literal widths 29, 24, 16 and 9 are repeated in recordHeader.
std::string wideLine(const Record& r, Lang lang) {
  const std::string status = r.status ? std::to_string(r.status) : kUnknown;
  return padRight(ledger::localDateTime(r.startedMs), 29) + padRight(modelName(r.model, lang), 24) + " " +
         padLeft(status, kStatus) + " " + padRight(terminalText(r.ending), 16) + " " +
         padLeft(r.headMs ? duration(*r.headMs) : kUnknown, kTotal) + " " + padLeft(duration(r.totalMs), kTotal) +
         " " + padLeft(tokens(r.promptTokens, lang), kTokens + 1) + " " +
         padLeft(tokens(r.completionTokens, lang), kTokens + 1) + " " + padLeft(countText(r.requestBytes, lang), 9) +
         " " + padLeft(countText(r.answerBytes, lang), 9) + "  " + terminalText(r.path);
}

// Strips spaces only, so it has to run before the newline is added; after it, the newline would
// stop the loop at once.
std::string rightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// The CSV names must stay in the order in which recordLine writes its cells, and the paddings must
// match tableLine and wideLine.
std::string recordHeader(LogForm form, Lang lang) {
  auto t = [&](Msg m) { return std::string(text(m, lang)); };
  switch (form) {
    case LogForm::Json:
      return "";
    case LogForm::Csv:
      return "started,path,model,streamed,status,ending,head_ms,total_ms,request_bytes,answer_bytes,prompt_tokens,"
             "completion_tokens\r\n";
    case LogForm::Table:
      return rightTrimmed(padRight(t(Msg::ColTime), timeWidth()) + " " + padRight(t(Msg::ColModel), modelWidth()) + " " +
                          padLeft(t(Msg::ColStatus), kStatus) + " " + padRight(t(Msg::ColEnding), kEnding) + " " +
                          padLeft(t(Msg::ColTotal), kTotal) + " " + padLeft(t(Msg::ColInput), kTokens) + " " +
                          padLeft(t(Msg::ColOutput), kTokens)) +
             "\n";
    case LogForm::Wide:
      return padRight(t(Msg::ColTime), 29) + padRight(t(Msg::ColModel), 24) + " " + padLeft(t(Msg::ColStatus), kStatus) +
             " " + padRight(t(Msg::ColEnding), 16) + " " + padLeft(t(Msg::ColHead), kTotal) + " " +
             padLeft(t(Msg::ColTotal), kTotal) + " " + padLeft(t(Msg::ColInput), kTokens + 1) + " " +
             padLeft(t(Msg::ColOutput), kTokens + 1) + " " + padLeft(t(Msg::ColSent), 9) + " " +
             padLeft(t(Msg::ColAnswer), 9) + "  " + t(Msg::ColPath) + "\n";
  }
  // Reached only by a value outside the enum, as each form returns above.
  return "";
}

std::string recordLine(const Record& r, LogForm form, Lang lang) {
  switch (form) {
    case LogForm::Json: {
      json::Writer w;
      // The key for the model is left open at the end of this chain; one of the two branches below
      // must supply its value.
      w.beginObject().key("started").string(isoUtc(r.startedMs)).key("path").string(r.path).key("model");
      if (r.model.empty()) w.null();
      else w.string(r.model);
      w.key("streamed").boolean(r.streamed);
      // Status 0 is the record's way of saying there was none, so it is turned into an empty
      // optional and written as null.
      optJson(w, "status", r.status ? std::optional<std::int64_t>(r.status) : std::nullopt);
      w.key("ending").string(r.ending);
      optJson(w, "head_ms", r.headMs);
      w.key("total_ms").number(r.totalMs).key("request_bytes").number(r.requestBytes);
      w.key("answer_bytes").number(r.answerBytes);
      optJson(w, "prompt_tokens", r.promptTokens);
      optJson(w, "completion_tokens", r.completionTokens);
      return jsonLine(w);
    }
    case LogForm::Csv:
      // Text fields go through csvCell, numbers need no quoting. Rows end in CRLF like the header.
      return isoUtc(r.startedMs) + "," + csvCell(r.path) + "," + csvCell(r.model) + "," + (r.streamed ? "1" : "0") +
             "," + (r.status ? std::to_string(r.status) : "") + "," + csvCell(r.ending) + "," + optNumber(r.headMs) +
             "," + std::to_string(r.totalMs) + "," + std::to_string(r.requestBytes) + "," +
             std::to_string(r.answerBytes) + "," + optNumber(r.promptTokens) + "," + optNumber(r.completionTokens) +
             "\r\n";
    case LogForm::Table:
      return rightTrimmed(tableLine(r, lang)) + "\n";
    case LogForm::Wide:
      return rightTrimmed(wideLine(r, lang)) + "\n";
  }
  return "";
}

std::string summaryHeader(LogForm form, Lang lang) {
  switch (form) {
    case LogForm::Json:
      return "";
    case LogForm::Csv:
      return "day,model,requests,prompt_tokens,completion_tokens,unreported_requests\r\n";
    case LogForm::Table:
    case LogForm::Wide:
      return rightTrimmed(padRight(text(Msg::ColDay, lang), kDay) +
                          countsHeader(text(Msg::ColModel, lang), kSumModel, lang)) +
             "\n";
  }
  return "";
}

std::string summaryLine(const ledger::DayModelTotals& row, bool firstOfDay, LogForm form, Lang lang) {
  const Totals& t = row.totals;
  // The same rule as tokenSum, applied here for JSON and CSV: 2 requests with 2 unknown leave both
  // sums empty, while 2 with 1 unknown keep the sums and report 1 as unreported.
  const bool unreported = t.requests > 0 && t.unknownUsage == t.requests;
  std::optional<std::int64_t> prompt, completion;
  if (!unreported) {
    prompt = t.promptTokens;
    completion = t.completionTokens;
  }
  const std::string day = ledger::platformDate(row.dayStartMs);
  switch (form) {
    case LogForm::Json: {
      json::Writer w;
      w.beginObject().key("day").string(day).key("model");
      if (row.model.empty()) w.null();
      else w.string(row.model);
      w.key("requests").number(t.requests);
      optJson(w, "prompt_tokens", prompt);
      optJson(w, "completion_tokens", completion);
      w.key("unreported_requests").number(t.unknownUsage);
      return jsonLine(w);
    }
    case LogForm::Csv:
      return day + "," + csvCell(row.model) + "," + std::to_string(t.requests) + "," + optNumber(prompt) + "," +
             optNumber(completion) + "," + std::to_string(t.unknownUsage) + "\r\n";
    case LogForm::Table:
    case LogForm::Wide:
      // Later rows of a day get blanks of the same width in place of the date. JSON and CSV repeat
      // the day on every row, so each can be read alone.
      return rightTrimmed(padRight(firstOfDay ? day : "", kDay) + countsRow(modelName(row.model, lang), kSumModel, t, lang)) +
             "\n";
  }
  return "";
}

std::string dayTotalLine(const Totals& totals, Lang lang) {
  // The blanks stand in for the day column, which puts the total under the models it adds up.
  return rightTrimmed(std::string(kDay, ' ') + countsRow(text(Msg::LogAllModels, lang), kSumModel, totals, lang)) +
         "\n";
}

std::string totalsLine(const std::string& span, const Totals& t, Lang lang) {
  std::string out = span + "\n  ";
  // When no request reported, the token sums would be a misleading 0, so only the number of
  // requests is given. A span with no requests falls through to the ordinary wording.
  if (t.requests > 0 && t.unknownUsage == t.requests)
    return out + say(lang, Msg::LogTotalsUnreported, {countText(t.requests, lang)}) + "\n";
  out += say(lang, Msg::LogTotals,
             {countText(t.requests, lang), countText(t.promptTokens, lang), countText(t.completionTokens, lang)});
  // The sums above then cover only part of the requests, and this extra indented line says how
  // many are left out.
  if (t.unknownUsage > 0) out += "\n  " + say(lang, Msg::LogSomeUnreported, {countText(t.unknownUsage, lang)});
  return out + "\n";
}

std::string modelLines(const ledger::TopModels& models, Lang lang) {
  // Without models there is no heading either, so the caller can add the result unconditionally.
  if (models.top.empty()) return "";
  constexpr std::size_t kName = 29;
  std::string out = std::string(text(Msg::LogByModel, lang)) + "\n";
  out += rightTrimmed("  " + countsHeader(text(Msg::ColModel, lang), kName, lang));
  out += "\n";
  for (const auto& m : models.top) out += rightTrimmed("  " + countsRow(modelName(m.model, lang), kName, m.totals, lang)) + "\n";
  // The models beyond the top ones share a single row: their number goes into the name, their
  // added totals into the counts.
  if (models.otherModels > 0) {
    out += rightTrimmed("  " + countsRow(say(lang, Msg::LogOtherModels, {countText(models.otherModels, lang)}), kName,
                                         models.others, lang)) +
           "\n";
  }
  return out;
}

}  // namespace orvane::headless
