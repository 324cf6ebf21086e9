// The local call endpoint: the page reaches the controller by POSTing to
// "/ipc/<operation>" with the arguments as a JSON array; every other request
// is traced and passed on to the page files.
#pragma once

#include <cstddef>
#include <string>

#include "app/controller.h"
#include "app/http_exchange.h"

namespace orvane::app {

// Only this much of a call's body is read; a shell may stop reading there.
inline constexpr std::size_t kMaxCallBody = 1 << 20;
inline constexpr const char* kTracePath = "/tmp/orvane-bootdiag.log";

// Answers calls itself and gives every other request, unchanged, to `next`.
LocalHandler ipcHandler(App& app, LocalHandler next);

// Writes the request trace file, then gives the request to `next`.
LocalHandler traceHandler(LocalHandler next, std::string tracePath = kTracePath);

// The shell's only middleware around its page-file handler: the call
// handler first, then the trace handler, then `next`.
LocalHandler makeMiddleware(App& app, LocalHandler next, std::string tracePath = kTracePath);

}  // namespace orvane::app
