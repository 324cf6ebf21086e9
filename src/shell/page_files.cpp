/*
 * Answers page requests from a GResource tree linked into the program. A request path is first
 * mapped to a file name, then checked segment by segment, then looked up under a fixed root; the
 * bytes found are copied into the response and typed by their extension. The presence check takes
 * the same lookup route, so it also registers the resource if it runs first.
 */
#include "shell/page_files.h"

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <string_view>

extern "C" {
#include "page_resource.h"
}

namespace orvane::shell {
namespace {

constexpr std::string_view kRoot = "/net/tandemix/orvane/page";

std::string_view contentTypeFor(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

// Only plain paths name files: GResource would otherwise tidy "a//b" or a
// trailing slash into a file name.
bool plainPath(std::string_view path) {
  // The loop bound is <= so that a trailing slash yields one last, empty segment: "/a/" has size
  // 3, gives "a", then start is 3 and the empty rest is refused. "/" alone is refused the same
  // way.
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns a reference the caller must unref, or null when the path is refused or names no file.
GBytes* lookup(std::string_view path) {
  if (!plainPath(path)) return nullptr;
  static std::once_flag registered;
  std::call_once(registered, [] { orvane_page_register_resource(); });
  std::string name(kRoot);
  // The path brings its own leading slash, which is why the root has none at its end.
  name += path;
  return g_resource_lookup_data(orvane_page_get_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

}  // namespace

bool pageFilesPresent() {
  GBytes* data = lookup("/index.html");
  if (data == nullptr) return false;
  g_bytes_unref(data);
  return true;
}

app::LocalResponse servePageFile(const app::LocalRequest& request) {
  app::LocalResponse response;
  // Mapped before the lookup, which refuses a bare "/"; the content type below is then also taken
  // from "/index.html".
  std::string path = request.path == "/" || request.path.empty() ? "/index.html" : request.path;
  GBytes* data = lookup(path);
  if (data == nullptr) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return response;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  response.body.assign(bytes, size);
  g_bytes_unref(data);
  response.headers.emplace_back("Content-Type", std::string(contentTypeFor(path)));
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace orvane::shell
