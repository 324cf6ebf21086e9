// The page's calls of the controller: POST "/ipc/<Name>" with the arguments
// as a JSON array, answered with one JSON object. One call table for both
// faces of the page; the faces differ only in what the console link call
// does.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/controller.h"
#include "app/http_exchange.h"
#include "page/call_table.h"

namespace orvane::page {

// Only this much of a call's body is read; a transport may stop reading there.
inline constexpr std::size_t kMaxCallBody = 1 << 20;

// A path longer than "/ipc/" that begins with it.
bool isCall(std::string_view path);

// A call of a slow row of the call table (see Call::slow).
bool isSlowCall(std::string_view path);

// Answers a call (isCall(req.path)): a reply, or one of the fixed refusals.
// Runs the controller's operation on the calling thread, which may block.
app::LocalResponse answerCall(app::App& app, Face face, const app::LocalRequest& req);

// `handler`'s answer; one that throws is answered 500 {"__err":"internal
// error"} and logged, so no request can end the process. Any thread.
app::LocalResponse answerGuarded(const app::LocalHandler& handler, const app::LocalRequest& req) noexcept;

// The 500 above.
app::LocalResponse internalError();

}  // namespace orvane::page
