// The page in an ordinary browser (orvane-relay --ui): the page files and
// the calls, for requests its transport's gate has already let through.
// Calls are POST only; page files GET or HEAD only; other methods are
// answered 405 and run nothing. Every answer carries the headers that keep
// other sites from framing, sniffing or caching it.
#pragma once

#include "app/controller.h"
#include "app/http_exchange.h"

namespace orvane::page {

// Answers one request of the dashboard. Any thread; a call may block.
app::LocalResponse serveBrowser(app::App& app, const app::LocalRequest& req);

}  // namespace orvane::page
