// One relayed request as the ledger keeps it, and the ledger's own events.
// Deliberately absent: bodies, header values, the query, anything about the
// buyer, the key, the agent token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::ledger {

struct Record {
  std::int64_t startedMs = 0;  // UTC, milliseconds since the epoch
  std::string path;            // cleaned, without the query
  std::string model;           // empty: unknown
  bool streamed = false;       // the answer was server-sent events
  int status = 0;              // the provider's; 0 when no head came
  std::string ending;          // "end", the "err" code, or "cancelled"
  std::optional<std::int64_t> headMs;  // until the provider's head
  std::int64_t totalMs = 0;
  std::int64_t requestBytes = 0;
  std::int64_t answerBytes = 0;
  std::optional<std::int64_t> promptTokens;  // as the provider reported them
  std::optional<std::int64_t> completionTokens;
  // The answer ended before the provider reported its usage: the tokens it
  // was counted as toward the daily cap, estimated from its bytes.
  std::optional<std::int64_t> estimatedTokens;
};

// Something the relay did by itself or was told: "paused", "resumed".
struct Event {
  std::int64_t atMs = 0;
  std::string kind;
  std::string detail;
};

}  // namespace orvane::ledger
