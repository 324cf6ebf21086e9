// The relay's status as last said to the user, with the ledger's dropped
// records added to its detail, so that a later drop can be said by saying
// the same status again. Shared by every program that shows the status.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "ledger/ledger.h"

namespace orvane::lending {

// A ledger's dropped records as the status says them.
std::string withDropped(std::string detail, std::uint64_t dropped);

class SaidStatus {
 public:
  // Remembers `raw` as said now and gives it as it is to be said: with the
  // records `l` has dropped so far (none without a ledger). Any thread.
  agent::Status say(const agent::Status& raw, const ledger::Ledger* l);
  // The status last said, as given to say(), when `l` has dropped more
  // records since; to be said again. Any thread.
  std::optional<agent::Status> dropsSince(const ledger::Ledger* l) const;

 private:
  mutable std::mutex mu_;
  agent::Status said_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvane::ledger
