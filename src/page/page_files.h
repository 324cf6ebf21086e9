// The page files (wizard and dashboard) compiled into each program from the
// frontend sources, with the build's settings filled in, and how they are
// served. Both faces of the page read them here.
#pragma once

#include <string_view>

#include "app/http_exchange.h"
#include "page/page_file_table.h"

namespace orvane::page {

// The Content-Type a file of that name is served with.
std::string_view contentType(std::string_view name);

// True when the embedded tree holds "index.html".
bool pageFilesPresent();

// "/" is "index.html", "/<name>" names a file of the tree; anything else is
// 404. Any thread.
app::LocalResponse servePageFile(const app::LocalRequest& request);

}  // namespace orvane::page
