// Forced into the custody build of orvane-relay: the shipped program with its
// provider taken from ORVANE_TEST_UPSTREAM, so that a test reaches the
// simulator's provider on whatever loopback port it got.
#pragma once

#include <cstdlib>
#include <string>

namespace orvane_custody {
inline std::string upstream() {
  const char* v = std::getenv("ORVANE_TEST_UPSTREAM");
  return v && *v ? v : "http://127.0.0.1:9";
}
}  // namespace orvane_custody

#define ORVANE_RELAY_UPSTREAM_BASE ::orvane_custody::upstream()
