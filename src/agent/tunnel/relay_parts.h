// The pieces of the relay that work on plain values: the provider URL, the
// request headers the provider sees, and the response head's filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tunnel/upstream_client.h"
#include "common/result.h"

namespace orvane::tunnel {

inline constexpr std::size_t kMaxPath = 2048;
inline constexpr std::size_t kMaxHeadHeaders = 32;
inline constexpr std::size_t kMaxHeadName = 128;
inline constexpr std::size_t kMaxHeadValue = 2048;

// `base` + the cleaned path + "?" + query (when not empty). Bytes that
// cannot stand in a URL as they are ("?", "#", space, non-ASCII in the path;
// space, "#" and non-ASCII in the query) are percent-encoded; a control
// character anywhere refuses the URL.
Result<std::string> upstreamUrl(std::string_view base, std::string_view cleanPath, std::string_view query);

// First letter and every letter after "-" upper-case, the rest lower-case.
// A name that is not an HTTP token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The headers the provider sees: the buyer's under canonical names (a later
// duplicate replaces the earlier value), without those that describe the
// buyer's own connection or message framing (Host, Content-Length,
// Transfer-Encoding, Connection, Keep-Alive, Proxy-Connection, Upgrade, TE),
// then Authorization with the user's key and Accept-Encoding "identity".
HeaderList requestHeaders(const HeaderList& buyer, std::string_view key);

// The head frame's headers from the provider's response headers.
HeaderList filterHead(const HeaderList& response);

}  // namespace orvane::tunnel
