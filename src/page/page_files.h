// The page files (wizard and dashboard) compiled into each program from the
// frontend sources, with the build's settings filled in, and how they are
// served. Both faces of the page read them here.
#pragma once

#include <string_view>

#include "app/http_exchange.h"

namespace orvane::page {

struct PageFile {
  std::string_view name;  // "index.html", "main.js", ...
  std::string_view bytes;
};

// The file served at "/" + name; nullptr when there is none. Defined by the
// generated source the program links (one per face and build variant).
const PageFile* findPageFile(std::string_view name);

// The Content-Type a file of that name is served with.
std::string_view contentType(std::string_view name);

// True when the embedded tree holds "index.html".
bool pageFilesPresent();

// "/" is "index.html", "/<name>" names a file of the tree; anything else is
// 404. Any thread.
app::LocalResponse servePageFile(const app::LocalRequest& request);

}  // namespace orvane::page

// The same lookup for C (the bare WebKit window of the footprint bench):
// the bytes of file `name`, or NULL.
extern "C" const char* orvane_page_file(const char* name, unsigned long* size);
