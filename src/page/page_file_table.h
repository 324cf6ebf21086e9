// The page files' table as the generated source of each program defines it
// (src/page/embed_page.cmake): nothing but the bytes and their lookup, so
// that source needs no other layer.
#pragma once

#include <string_view>

namespace orvane::page {

struct PageFile {
  std::string_view name;  // "index.html", "main.js", ...
  std::string_view bytes;
};

// The file served at "/" + name; nullptr when there is none. Defined by the
// generated source the program links (one per face and build variant).
const PageFile* findPageFile(std::string_view name);

}  // namespace orvane::page

// The same lookup for C (the bare WebKit window of the footprint bench):
// the bytes of file `name`, or NULL.
extern "C" const char* orvane_page_file(const char* name, unsigned long* size);
