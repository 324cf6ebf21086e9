// The page files compiled into the program, served from the web root.
#pragma once

#include "app/http_exchange.h"

namespace orvane::shell {

// True when the embedded tree holds "index.html".
bool pageFilesPresent();

// The handler behind the call endpoint: "/" is "index.html", other paths name
// files of the tree; anything else is 404.
app::LocalResponse servePageFile(const app::LocalRequest& request);

}  // namespace orvane::shell
