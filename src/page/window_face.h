// The page in the app's own window: the call endpoint as the shell's only
// middleware in front of its page-file handler. Every request that is no
// call is written to the request trace file and passed on unchanged. Any
// method is answered alike: no other page can reach the window's scheme.
//
// The trace file lives in a folder of the user's own (never a shared one,
// where another user could take the name first or plant a link): it is
// written only when its folder is the user's and writable by no one else,
// is made for the user alone, and no link is followed to it.
#pragma once

#include <string>

#include "app/controller.h"
#include "app/http_exchange.h"

namespace orvane::page {

// The user's runtime folder ($XDG_RUNTIME_DIR) when set, else the
// configuration folder: "<folder>/orvane-bootdiag.log".
std::string defaultTracePath();

// Answers calls itself and gives every other request, unchanged, to `next`.
app::LocalHandler ipcHandler(app::App& app, app::LocalHandler next);

// Writes the request trace file, then gives the request to `next`.
app::LocalHandler traceHandler(app::LocalHandler next, std::string tracePath = defaultTracePath());

// The shell's only middleware around its page-file handler: the call
// handler first, then the trace handler, then `next`.
app::LocalHandler makeMiddleware(app::App& app, app::LocalHandler next, std::string tracePath = defaultTracePath());

}  // namespace orvane::page
