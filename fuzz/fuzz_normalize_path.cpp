// normalizePath against a deliberately naive reference: rewrite the string
// until nothing changes, then apply the same limits and prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/tunnel/relay.h"

namespace {

bool replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

std::string referenceClean(std::string p) {
  p = "/" + p + "/";  // a trailing slash makes every segment end in "/"
  for (bool changed = true; changed;) {
    changed = replaceOnce(p, "//", "/") || replaceOnce(p, "/./", "/");
    if (changed) continue;
    // "/seg/../" with a real segment before it goes away with it.
    for (std::size_t at = p.find("/../"); at != std::string::npos; at = p.find("/../", at + 1)) {
      if (at == 0) {
        p.erase(0, 3);  // ".." at the root stays at the root
        changed = true;
        break;
      }
      std::size_t start = p.rfind('/', at - 1);
      std::string seg = p.substr(start + 1, at - start - 1);
      if (seg == ".." || seg == ".") continue;
      p.erase(start, at + 3 - start);
      changed = true;
      break;
    }
  }
  if (p.size() > 1) p.pop_back();
  return p;
}

std::optional<std::string> reference(const std::string& path) {
  if (path.empty() || path.size() > 2048 || path.find('%') != std::string::npos) return std::nullopt;
  std::string clean = referenceClean(path);
  if (clean.rfind("/api/paas/v4/", 0) == 0 || clean.rfind("/api/anthropic/", 0) == 0) return clean;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half the inputs get an allowed prefix so that cleaning is exercised behind it.
  std::string path(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) path = "api/paas/v4/" + path.substr(1);
  auto got = orvane::tunnel::normalizePath(path);
  auto want = reference(path);
  if (got != want) std::abort();
  if (got) {
    // A cleaned path is stable and never holds "." or ".." segments or "//".
    // The length limit is on what the platform sent: 2048 bytes without the
    // leading slash clean to 2049, which a second pass would refuse.
    if (got->size() <= 2048 && orvane::tunnel::normalizePath(*got) != got) std::abort();
    std::string g = *got + "/";
    if (g.find("/./") != std::string::npos || g.find("/../") != std::string::npos || g.find("//") != std::string::npos)
      std::abort();
  }
  return 0;
}
