/*
 * Both paths are computed from the configuration path on every call; nothing is cached here.
 */
#include "headless/ledger_files.h"

#include "app/config.h"
#include "lending/files.h"

namespace orvane::headless {

std::string ledgerPath() { return lending::accountFiles(app::configPath()).ledger; }
std::string planPath() { return lending::accountFiles(app::configPath()).plan; }

}  // namespace orvane::headless
