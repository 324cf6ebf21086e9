// Where the ledger and the plan live: beside the configuration file (so
// `--config` gives each account its own), and opening the ledger for a
// running relay.
#pragma once

#include <memory>
#include <string>

#include "ledger/ledger.h"

namespace orvane::headless {

std::string ledgerPath();
std::string planPath();

// The ledger for a running relay, with the retention the plan file sets;
// null when the plan keeps none or the file cannot be opened (said on
// stderr: relaying never depends on the ledger).
std::unique_ptr<ledger::Ledger> openRelayLedger(ledger::LedgerOptions opts = {});

}  // namespace orvane::headless
