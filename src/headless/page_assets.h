// The page files (wizard and dashboard), compiled into orvane-relay from the
// same frontend sources, with the same build settings filled in, as the app.
#pragma once

#include <string_view>

namespace orvane::headless {

struct PageFile {
  std::string_view name;  // "index.html", "main.js", ...
  std::string_view bytes;
};

// The file served at "/" + name; nullptr when there is none.
const PageFile* findPageFile(std::string_view name);

}  // namespace orvane::headless
