#include "page/call_router.h"

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace orvane::page {
namespace {

using app::App;

constexpr const char* kJsonType = "application/json; charset=utf-8";

using Args = std::vector<std::string>;

// One callable operation: its number of (text) parameters and what it
// answers, as the reply object's members.
struct Operation {
  std::size_t arity;
  std::function<std::string(App&, Face, const Args&)> call;
};

// The reply object: "__err" when the operation failed, then "data", the
// operation's first result in JSON (on failure, the value it left: a default).
std::string reply(const std::string* err, const std::string& dataJson) {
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

template <class T, class ToJson>
std::string withData(const Result<T>& r, ToJson toJson) {
  return reply(r ? nullptr : &r.error(), toJson(r.valueOr(T{})));
}

// A result that is JSON already.
std::string jsonData(const Result<std::string>& r) { return r ? dataOnly(*r) : reply(&r.error(), "null"); }

std::string consoleLink(App& a, Face face) {
  if (face == Face::Window) return errorOnly(a.OpenConsole());
  // A browser opens the link itself, in a new tab.
  auto link = a.ConsoleLink();
  return link ? dataOnly(json::quote(*link)) : reply(&link.error(), "null");
}

const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> ops = {
      {"GetInfo", {0, [](App& a, Face, const Args&) { return dataOnly(app::step0InfoJson(a.GetInfo())); }}},
      {"Login", {2, [](App& a, Face, const Args& v) {
         return withData(a.Login(v[0], v[1]), [](const std::string& name) { return json::quote(name); });
       }}},
      {"SaveKey", {1, [](App& a, Face, const Args& v) { return errorOnly(a.SaveKey(v[0])); }}},
      {"GetStatus", {0, [](App& a, Face, const Args&) { return dataOnly(agent::statusJson(a.GetStatus())); }}},
      {"ReadClipboard", {0, [](App& a, Face, const Args&) { return dataOnly(json::quote(a.ReadClipboard())); }}},
      {"Pause", {0, [](App& a, Face, const Args&) { return errorOnly(a.Pause()); }}},
      {"Resume", {0, [](App& a, Face, const Args&) { return errorOnly(a.Resume()); }}},
      {"RestartAgent", {0, [](App& a, Face, const Args&) { return errorOnly(a.RestartAgent()); }}},
      {"OpenConsole", {0, [](App& a, Face f, const Args&) { return consoleLink(a, f); }}},
      {"Quit", {0, [](App& a, Face, const Args&) {
         a.Quit();
         return std::string("{}");
       }}},
      {"GetStats", {0, [](App& a, Face, const Args&) {
         return withData(a.GetStats(), [](const app::AgentStats& st) { return app::agentStatsJson(st); });
       }}},
      {"ShowMainWindow", {0, [](App& a, Face, const Args&) {
         a.ShowMainWindow();
         return std::string("{}");
       }}},
      {"GetLedger", {0, [](App& a, Face, const Args&) { return jsonData(a.GetLedger()); }}},
      {"GetLedgerDay", {1, [](App& a, Face, const Args& v) { return jsonData(a.GetLedgerDay(v[0])); }}},
      {"GetLedgerHistory", {0, [](App& a, Face, const Args&) { return jsonData(a.GetLedgerHistory()); }}},
      {"GetLedgerCsv", {2, [](App& a, Face, const Args& v) {
         return withData(a.GetLedgerCsv(v[0], v[1]), [](const std::string& csv) { return json::quote(csv); });
       }}},
      {"GetPlan", {0, [](App& a, Face, const Args&) { return dataOnly(a.GetPlan()); }}},
      {"SavePlan", {1, [](App& a, Face, const Args& v) { return errorOnly(a.SavePlan(v[0])); }}},
  };
  return ops;
}

// The names the page may call. "Greet" is on it with no operation behind it.
bool allowed(std::string_view name) {
  static const char* const names[] = {"GetInfo", "Login",        "SaveKey", "GetStatus",   "ReadClipboard",
                                      "Pause",   "Resume",       "RestartAgent", "OpenConsole", "Quit",
                                      "Greet",   "GetStats",     "ShowMainWindow", "GetLedger",   "GetPlan",
                                      "SavePlan", "GetLedgerDay", "GetLedgerHistory", "GetLedgerCsv"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

app::LocalResponse refuse(app::LocalResponse resp, int status, const char* body) {
  resp.status = status;
  resp.body = body;
  return resp;
}

}  // namespace

bool isCall(std::string_view path) { return path.size() > 5 && path.substr(0, 5) == "/ipc/"; }

bool isSlowCall(std::string_view path) { return path == "/ipc/Login" || path == "/ipc/OpenConsole"; }

app::LocalResponse answerCall(App& app, Face face, const app::LocalRequest& req) {
  app::LocalResponse resp;
  resp.headers.emplace_back("Content-Type", kJsonType);

  std::string_view name = std::string_view(req.path).substr(5);
  if (!allowed(name)) return refuse(std::move(resp), 404, R"({"__err":"unknown method"})");

  std::string_view body(req.body);
  body = body.substr(0, kMaxCallBody);
  app::jsonread::Value parsed;
  if (!body.empty()) {
    auto read = app::jsonread::parse(body, false);
    if (!read || !(read->is_array() || read->is_null())) return refuse(std::move(resp), 400, R"({"__err":"bad json"})");
    parsed = std::move(*read);
  }

  auto it = operations().find(name);
  if (it == operations().end()) return refuse(std::move(resp), 404, R"({"__err":"no such method"})");
  const Operation& op = it->second;

  std::size_t count = parsed.is_array() ? parsed.size() : 0;
  if (count != op.arity) return refuse(std::move(resp), 400, R"({"__err":"arg count"})");
  Args args;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& v = parsed[i];
    if (v.is_string()) {
      args.push_back(v.get<std::string>());
    } else if (v.is_null()) {
      args.emplace_back();
    } else {
      return refuse(std::move(resp), 400, R"({"__err":"bad arg"})");
    }
  }

  resp.status = 200;
  resp.body = op.call(app, face, args) + "\n";
  return resp;
}

app::LocalResponse internalError() {
  app::LocalResponse r;
  r.status = 500;
  r.headers.emplace_back("Content-Type", kJsonType);
  r.body = R"({"__err":"internal error"})";
  return r;
}

app::LocalResponse answerGuarded(const app::LocalHandler& handler, const app::LocalRequest& req) noexcept {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    log::line(std::string("local request failed: ") + e.what());
  } catch (...) {
    log::line("local request failed");
  }
  try {
    return internalError();
  } catch (...) {
    std::terminate();  // not even the refusal could be built: memory is gone
  }
}

}  // namespace orvane::page
