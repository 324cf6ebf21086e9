// Where this account's ledger and plan live: beside its configuration file
// and named after it (see lending/files.h), so `--config` gives each account
// its own.
#pragma once

#include <string>

namespace orvane::headless {

std::string ledgerPath();
std::string planPath();

}  // namespace orvane::headless
