/*
 * Lets the page call the App over local requests: /ipc/<name> with a JSON array of texts runs one
 * operation and answers with a JSON object. The name, body, argument count and argument types are
 * checked in that order before the operation runs. Requests outside /ipc/ go on to the trace
 * handler, which notes them in a small file and passes them to the next handler. Refusals carry a
 * 4xx status, while an operation's own failure is reported inside a 200 reply.
 */
#include "app/call_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <vector>

#include "app/json_read.h"
#include "common/json_write.h"

namespace orvane::app {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

using Args = std::vector<std::string>;

// One callable operation: its number of (text) parameters and what it
// answers, as the reply object's members.
struct Operation {
  // Must cover every index `call` uses: the handler compares it with the argument count first, and
  // the lambdas then read v[0] and v[1] unchecked.
  std::size_t arity;
  std::function<std::string(App&, const Args&)> call;
};

// "data" holds what the operation left, also on failure.
template <class T>
std::string reply(const Result<T>& result, const std::string& dataJson) {
  json::Writer w;
  w.beginObject();
  if (!result) w.key("__err").string(result.error());
  // Inserted as it stands, so callers must pass finished JSON. A failed Login gives
  // {"__err":"...","data":""}.
  w.key("data").raw(dataJson);
  w.endObject();
  return w.take();
}

std::string errorOnly(const Result<void>& result) { return reply(result, "null"); }
// A success for operations that cannot fail, so that they share `reply` and get no "__err".
const Result<void> kOk;

const std::map<std::string, Operation>& operations() {
  // Built on the first call and only read afterwards; C++ makes that first construction happen
  // once even with several threads.
  static const std::map<std::string, Operation> ops = {
      {"GetInfo", {0, [](App& a, const Args&) { return reply(kOk, step0InfoJson(a.GetInfo())); }}},
      {"Login", {2, [](App& a, const Args& v) {
         auto name = a.Login(v[0], v[1]);
         return reply(name, json::quote(name.valueOr("")));
       }}},
      {"SaveKey", {1, [](App& a, const Args& v) { return errorOnly(a.SaveKey(v[0])); }}},
      {"GetStatus", {0, [](App& a, const Args&) { return reply(kOk, agent::statusJson(a.GetStatus())); }}},
      {"ReadClipboard", {0, [](App& a, const Args&) { return reply(kOk, json::quote(a.ReadClipboard())); }}},
      {"Pause", {0, [](App& a, const Args&) { return errorOnly(a.Pause()); }}},
      {"Resume", {0, [](App& a, const Args&) { return errorOnly(a.Resume()); }}},
      {"RestartAgent", {0, [](App& a, const Args&) { return errorOnly(a.RestartAgent()); }}},
      {"OpenConsole", {0, [](App& a, const Args&) { return errorOnly(a.OpenConsole()); }}},
      {"Quit", {0, [](App& a, const Args&) {
         a.Quit();
         return std::string("{}");
       }}},
      {"GetStats", {0, [](App& a, const Args&) {
         auto stats = a.GetStats();
         return reply(stats, agentStatsJson(stats.valueOr(AgentStats{})));
       }}},
      {"ShowMainWindow", {0, [](App& a, const Args&) {
         a.ShowMainWindow();
         return std::string("{}");
       }}},
  };
  return ops;
}

// The names the page may call. "Greet" is on it with no operation behind it.
bool allowed(const std::string& name) {
  // A new operation needs its name here as well as an entry in operations(); without it the call
  // ends as "unknown method".
  static const char* const names[] = {"GetInfo", "Login",        "SaveKey", "GetStatus",   "ReadClipboard",
                                      "Pause",   "Resume",       "RestartAgent", "OpenConsole", "Quit",
                                      "Greet",   "GetStats",     "ShowMainWindow"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Takes the response by value so that the headers already set, the content type among them, stay
// on the refusal.
LocalResponse refuse(LocalResponse resp, int status, const char* body) {
  resp.status = status;
  resp.body = body;
  return resp;
}

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills a caller-owned struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Replaces the trace file's content with `line`; never follows a link placed
// at the path and never waits: a FIFO or device planted there is left alone
// (only a regular file is written). Drops the line on any failure.
void writeTrace(const std::string& path, const std::string& line) {
  // O_TRUNC is left out on purpose: nothing may be emptied until the open file is known to be a
  // regular one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the file written even if the
  // path changes meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
  }
  close(fd);
}

}  // namespace

LocalHandler ipcHandler(App& app, LocalHandler next) {
  // `app` is held by reference and must outlive the handler; `next` is owned by it.
  return [&app, next = std::move(next)](const LocalRequest& req) -> LocalResponse {
    // A bare "/ipc/" has no name and goes on like any other path; "/ipc/Login" gives "Login".
    if (req.path.size() <= 5 || req.path.compare(0, 5, "/ipc/") != 0) return next(req);
    LocalResponse resp;
    resp.headers.emplace_back("Content-Type", kJsonType);

    std::string name = req.path.substr(5);
    if (!allowed(name)) return refuse(std::move(resp), 404, R"({"__err":"unknown method"})");

    std::string_view body(req.body);
    // Bounds what the parser sees; bytes past the limit are not read.
    body = body.substr(0, kMaxCallBody);
    jsonread::Value parsed;
    if (!body.empty()) {
      auto read = jsonread::parse(body, false);
      if (!read || !(read->is_array() || read->is_null())) return refuse(std::move(resp), 400, R"({"__err":"bad json"})");
      parsed = std::move(*read);
    }

    auto it = operations().find(name);
    // Reached by "Greet", and only after the body check, so a malformed body gets 400 rather than
    // this 404.
    if (it == operations().end()) return refuse(std::move(resp), 404, R"({"__err":"no such method"})");
    const Operation& op = it->second;

    // An empty body, null and [] all mean no arguments.
    std::size_t count = parsed.is_array() ? parsed.size() : 0;
    if (count != op.arity) return refuse(std::move(resp), 400, R"({"__err":"arg count"})");
    Args args;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& v = parsed[i];
      if (v.is_string()) {
        args.push_back(v.get<std::string>());
      } else if (v.is_null()) {
        // Null stands for an empty text, so [null] counts as one argument.
        args.emplace_back();
      } else {
        return refuse(std::move(resp), 400, R"({"__err":"bad arg"})");
      }
    }

    resp.status = 200;
    // Runs on the thread that handles the request, which gets its reply only when the operation
    // returns.
    resp.body = op.call(app, args) + "\n";
    return resp;
  };
}

LocalHandler traceHandler(LocalHandler next, std::string tracePath) {
  return [next = std::move(next), tracePath = std::move(tracePath)](const LocalRequest& req) {
    // Each write replaces the last, so the file shows only the latest request.
    writeTrace(tracePath, clockNow() + " " + req.method + " " + req.path + "\n");
    if (req.path.size() > 10 && req.path.compare(0, 10, "/bootdiag/") == 0) {
      writeTrace(tracePath, clockNow() + " " + req.path + "\n");
    }
    return next(req);
  };
}

LocalHandler makeMiddleware(App& app, LocalHandler next, std::string tracePath) {
  // Calls are answered before tracing, so they do not overwrite the trace of the last page
  // request.
  return ipcHandler(app, traceHandler(std::move(next), std::move(tracePath)));
}

}  // namespace orvane::app
