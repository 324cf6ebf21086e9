/*
 * Decides which provider paths may be relayed and builds their URLs. normalizePath cleans the path
 * first and then tests the prefixes, and handleReq hands on only that cleaned string, so the URL
 * is built from exactly what was tested.
 */
#include <vector>

#include "agent/tunnel/relay.h"
#include "agent/tunnel/relay_parts.h"

namespace orvane::tunnel {
namespace {

// Lexical cleaning of a rooted slash-separated path.
std::string cleanRooted(std::string_view p) {
  // The segments are views into `p`; "/api//x/../y/" leaves "api" and "y" and comes out as
  // "/api/y", without the trailing slash.
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is ignored, so the result cannot climb above "/".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  if (segs.empty()) return "/";
  std::string out;
  out.reserve(p.size());
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  return out;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

bool pathByteAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> normalizePath(std::string_view path) {
  // Any '%' is refused because cleaning does not decode: "%2e%2e" would pass through it as an
  // ordinary segment.
  if (path.empty() || path.size() > kMaxPath || path.find('%') != std::string_view::npos) return std::nullopt;
  std::string rooted = "/";
  rooted.append(path);
  std::string clean = cleanRooted(rooted);
  // Both prefixes end in a slash, so "/api/paas/v4" alone is refused, as is "/api/paas/v4/../x",
  // which cleans to "/api/paas/x".
  if (clean.rfind("/api/paas/v4/", 0) == 0 || clean.rfind("/api/anthropic/", 0) == 0) return clean;
  return std::nullopt;
}

Result<std::string> upstreamUrl(std::string_view base, std::string_view cleanPath, std::string_view query) {
  std::string url(base);
  for (unsigned char c : cleanPath) {
    if (isControl(c)) {
      return fail("invalid control character in URL");
    }
    if (pathByteAsIs(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      // A '?' in the path becomes "%3F" and so cannot begin the query early.
      appendEscaped(url, c);
    }
  }
  if (!query.empty()) {
    url.push_back('?');
    for (unsigned char c : query) {
      if (isControl(c)) {
        return fail("invalid control character in URL");
      }
      // '%' is left alone so that escapes already in the query are not encoded twice; a bare '#'
      // would start a fragment.
      if (c == ' ' || c == '#' || c >= 0x80) {
        appendEscaped(url, c);
      } else {
        url.push_back(static_cast<char>(c));
      }
    }
  }
  return url;
}

}  // namespace orvane::tunnel
