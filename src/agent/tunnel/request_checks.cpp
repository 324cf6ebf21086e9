/*
 * Checks a request head byte by byte, method first and then headers in list order, and stops at
 * the first fault, whose text passes through quoteForMessage.
 */
#include "agent/tunnel/request_checks.h"

#include <cstdio>

namespace orvane::tunnel {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kSymbols.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isSafeHeaderValue(std::string_view v) {
  // Unsigned, so bytes from 0x80 up pass; as negative chars they would fall below 0x20 and be
  // refused.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<void> checkRequestHead(std::string_view method, const HeaderList& headers) {
  if (!isHttpToken(method)) return fail("invalid method " + quoteForMessage(method));
  for (const auto& [name, value] : headers) {
    if (!isHttpToken(name)) return fail("invalid header field name " + quoteForMessage(name));
    // The text leaves out the value, which may hold the Authorization key.
    if (!isSafeHeaderValue(value)) return fail("invalid header field value for " + quoteForMessage(name));
  }
  return {};
}

std::string quoteForMessage(std::string_view s) {
  std::string out = "\"";
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts input bytes, not escaped output: 64 bytes stay whole, a 65th becomes "...".
    if (n++ == 64) {
      out += "...";
      break;
    }
    // A quote inside turns into \x22, so it can't pass for the closing one.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane::tunnel
