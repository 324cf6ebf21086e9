/*
 * Holds the page's callable operations as one static table and turns each result into the JSON
 * text of a reply. The row's function calls the controller and hands the result to the adapter for
 * its shape; the adapters all end in reply(), while operations without a result answer an empty
 * object. Rows read their arguments by index without checking, so a caller has to compare the
 * argument count with the arity, and test run for null, before it runs a row.
 */
#include "page/call_table.h"

#include <iterator>

#include "common/json_write.h"
#include "page/replies.h"

namespace orvane::page {
namespace {

using app::App;

// The reply object: "__err" when the operation failed, then "data", the
// operation's first result in JSON.
std::string reply(const std::string* err, const std::string& dataJson) {
  // dataJson goes in raw, so it must already be valid JSON; plain text passes through quoted()
  // first. With the error "busy" and "null" as data the result is {"__err":"busy","data":null}.
  json::Writer w;
  w.beginObject();
  if (err) w.key("__err").string(*err);
  w.key("data").raw(dataJson);
  w.endObject();
  return w.take();
}

// One adapter per result shape of the controller.
std::string errorOnly(const Result<void>& r) { return reply(r ? nullptr : &r.error(), "null"); }

std::string dataOnly(const std::string& dataJson) { return reply(nullptr, dataJson); }

// A failure still answers the value the operation left: a default.
template <class T, class ToJson>
std::string withData(const Result<T>& r, ToJson toJson) {
  // T{} supplies the value on failure, so T must be default-constructible. A failed Login answers
  // "data":"" beside its error, where orNull would answer null.
  return reply(r ? nullptr : &r.error(), toJson(r.valueOr(T{})));
}

// A failure answers no value at all.
template <class T, class ToJson>
std::string orNull(const Result<T>& r, ToJson toJson) {
  return r ? dataOnly(toJson(*r)) : reply(&r.error(), "null");
}

// An operation without results.
std::string noResult() { return "{}"; }

std::string quoted(const std::string& text) { return json::quote(text); }

std::string consoleLink(App& a, Face face) {
  // On this path the reply carries no link: data is null whether the operation worked or failed.
  if (face == Face::Window) return errorOnly(a.OpenConsole());
  // A browser opens the link itself, in a new tab.
  return orNull(a.ConsoleLink(), quoted);
}

std::string savePlan(App& a, const std::string& text) {
  auto edit = parsePlanEdit(text);
  // Text that does not parse ends here with the parser's error, so the controller's SavePlan is
  // not called for it.
  if (!edit) return reply(&edit.error(), "null");
  return errorOnly(a.SavePlan(edit->version, edit->apply));
}

// Lambdas without captures convert to the plain function pointer in Call. A row's arity must
// exceed the highest index it reads: Login uses v[0] and v[1], so 2.
const Call kCalls[] = {
    {"GetInfo", 0, false, [](App& a, Face, const Args&) { return dataOnly(infoJson(a.GetInfo())); }},
    {"Login", 2, true, [](App& a, Face, const Args& v) { return withData(a.Login(v[0], v[1]), quoted); }},
    {"SaveKey", 1, false, [](App& a, Face, const Args& v) { return errorOnly(a.SaveKey(v[0])); }},
    {"GetStatus", 0, false, [](App& a, Face, const Args&) { return dataOnly(statusJson(a.GetStatus())); }},
    {"ReadClipboard", 0, false, [](App& a, Face, const Args&) { return dataOnly(quoted(a.ReadClipboard())); }},
    {"Pause", 0, false, [](App& a, Face, const Args&) { return errorOnly(a.Pause()); }},
    {"Resume", 0, false, [](App& a, Face, const Args&) { return errorOnly(a.Resume()); }},
    {"RestartAgent", 0, false, [](App& a, Face, const Args&) { return errorOnly(a.RestartAgent()); }},
    {"OpenConsole", 0, true, [](App& a, Face f, const Args&) { return consoleLink(a, f); }},
    {"Quit", 0, false, [](App& a, Face, const Args&) {
       a.Quit();
       return noResult();
     }},
    {"Greet", 0, false, nullptr},
    {"GetStats", 0, false, [](App& a, Face, const Args&) { return withData(a.GetStats(), statsJson); }},
    {"ShowMainWindow", 0, false, [](App& a, Face, const Args&) {
       a.ShowMainWindow();
       return noResult();
     }},
    {"GetLedger", 0, false, [](App& a, Face, const Args&) { return orNull(a.GetLedger(), ledgerDayJson); }},
    {"GetLedgerDay", 1, false, [](App& a, Face, const Args& v) { return orNull(a.GetLedgerDay(v[0]), ledgerDayJson); }},
    {"GetLedgerHistory", 0, false,
     [](App& a, Face, const Args&) { return orNull(a.GetLedgerHistory(), ledgerHistoryJson); }},
    {"GetLedgerCsv", 2, false,
     [](App& a, Face, const Args& v) { return withData(a.GetLedgerCsv(v[0], v[1]), quoted); }},
    {"GetRun", 0, false, [](App& a, Face, const Args&) { return dataOnly(runJson(a.GetRun())); }},
    {"GetPlan", 0, false, [](App& a, Face, const Args&) { return dataOnly(planJson(a.GetPlan())); }},
    {"SavePlan", 1, false, [](App& a, Face, const Args& v) { return savePlan(a, v[0]); }},
};

}  // namespace

std::span<const Call> callTable() { return kCalls; }

const Call* findCall(std::string_view name) {
  for (const Call& c : kCalls) {
    // The first match wins, so a second row of the same name would never be reached. The pointer
    // is into static storage and stays valid.
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace orvane::page
