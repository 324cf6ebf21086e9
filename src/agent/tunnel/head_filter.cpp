/*
 * Shapes header lists on both sides of a relayed exchange. Outbound, requestHeaders drops the
 * buyer's connection headers, canonicalises the other names and sets the provider key last;
 * inbound, filterHead lowercases names, keeps the first of each and holds the list to the head
 * limits.
 */
#include <unordered_set>

#include "agent/tunnel/relay_parts.h"
#include "common/ascii.h"

namespace orvane::tunnel {
namespace {

// Matches lowercase only, so filterHead lowers the name before asking.
bool isDroppedFromHead(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "content-length" || name == "content-encoding" ||
         name == "transfer-encoding";
}

bool isBuyerConnectionHeader(const std::string& lowerName) {
  return lowerName == "host" || lowerName == "content-length" || lowerName == "transfer-encoding" ||
         lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "upgrade" || lowerName == "te";
}

void setHeader(HeaderList& list, std::string name, std::string value) {
  // The match is case-sensitive, so requestHeaders canonicalises first: "x-foo" and "X-FOO" both
  // arrive as "X-Foo" and the later value wins.
  for (auto& h : list) {
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after a hyphen starts a new word: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

HeaderList requestHeaders(const HeaderList& buyer, std::string_view key) {
  HeaderList out;
  out.reserve(buyer.size() + 2);
  for (const auto& [name, value] : buyer) {
    if (isBuyerConnectionHeader(ascii::toLower(name))) continue;
    setHeader(out, canonicalHeaderName(name), value);
  }
  // Set after the loop so that an Authorization from the buyer is overwritten instead of reaching
  // the provider.
  setHeader(out, "Authorization", "Bearer " + std::string(key));
  setHeader(out, "Accept-Encoding", "identity");
  return out;
}

HeaderList filterHead(const HeaderList& response) {
  HeaderList out;
  std::unordered_set<std::string> seen;
  for (const auto& [rawName, value] : response) {
    std::string name = ascii::toLower(rawName);
    // Only a name's first value counts; later lines of the same name are skipped.
    if (!seen.insert(name).second) continue;
    if (isDroppedFromHead(name)) continue;
    // The name is already in `seen`, so one skipped here or below for its size is not replaced by
    // a later line.
    if (out.size() >= kMaxHeadHeaders) continue;
    if (name.size() > kMaxHeadName) continue;
    if (value.size() > kMaxHeadValue) continue;
    out.emplace_back(std::move(name), value);
  }
  return out;
}

}  // namespace orvane::tunnel
