/*
 * Serves the embedded page files: the request path becomes a file name, the table gives its bytes,
 * and the name's ending decides the Content-Type.
 */
#include "page/page_files.h"

#include <string>

namespace orvane::page {

std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    // The size test comes first because the subtraction is unsigned: for "a" and ".js", 1 - 3
    // would wrap to a huge offset and substr would throw.
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

bool pageFilesPresent() { return findPageFile("index.html") != nullptr; }

app::LocalResponse servePageFile(const app::LocalRequest& request) {
  app::LocalResponse response;
  // The tree is flat: a name holds no slash, so "//x", "/x/" and "/../x" name nothing.
  std::string_view name = request.path == "/" || request.path.empty() ? "/index.html" : std::string_view(request.path);
  // front() needs a non-empty name, which the line above ensures by turning an empty path into
  // "/index.html". A path without a leading slash is a 404.
  const PageFile* file = name.front() == '/' ? findPageFile(name.substr(1)) : nullptr;
  if (file == nullptr) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return response;
  }
  response.body.assign(file->bytes);
  response.headers.emplace_back("Content-Type", std::string(contentType(file->name)));
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace orvane::page
