/*
 * Runs a named call from a request under /ipc/ and wraps its result as JSON. answerCall goes from
 * finding the call to checking its arguments to running it, and each failed check answers with its
 * own status and an __err text. answerGuarded is the outer layer that turns an exception from a
 * handler into a 500.
 */
#include "page/call_router.h"

#include <exception>
#include <string>

#include "common/log.h"

namespace orvane::page {
namespace {

using app::App;

constexpr const char* kJsonType = "application/json; charset=utf-8";

app::LocalResponse refuse(app::LocalResponse resp, int status, const char* body) {
  resp.status = status;
  resp.body = body;
  return resp;
}

}  // namespace

// "/ipc/" alone has no call name and is not a call.
bool isCall(std::string_view path) { return path.size() > 5 && path.substr(0, 5) == "/ipc/"; }

bool isSlowCall(std::string_view path) {
  if (!isCall(path)) return false;
  const Call* call = findCall(path.substr(5));
  return call && call->slow;
}

app::LocalResponse answerCall(App& app, Face face, const app::LocalRequest& req) {
  app::LocalResponse resp;
  resp.headers.emplace_back("Content-Type", kJsonType);

  // The path must have passed isCall: substr(5) throws on anything shorter than five characters.
  const Call* call = findCall(std::string_view(req.path).substr(5));
  if (!call) return refuse(std::move(resp), 404, R"({"__err":"unknown method"})");
  // A body over the limit is cut, not rejected by size; an array cut short no longer parses and
  // answers "bad json".
  auto list = argumentList(std::string_view(req.body).substr(0, kMaxCallBody));
  if (!list) return refuse(std::move(resp), 400, R"({"__err":"bad json"})");
  if (!call->run) return refuse(std::move(resp), 404, R"({"__err":"no such method"})");
  // The count is checked before the kinds, so [1, 2] sent to a call taking one argument answers
  // "arg count", not "bad arg".
  if (argumentCount(*list) != call->arity) return refuse(std::move(resp), 400, R"({"__err":"arg count"})");
  auto args = textArguments(*list);
  if (!args) return refuse(std::move(resp), 400, R"({"__err":"bad arg"})");

  resp.status = 200;
  resp.body = call->run(app, face, *args) + "\n";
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
  // Building the refusal allocates too and may throw, which must not leave a noexcept function.
  try {
    return internalError();
  } catch (...) {
    std::terminate();  // not even the refusal could be built: memory is gone
  }
}

}  // namespace orvane::page
