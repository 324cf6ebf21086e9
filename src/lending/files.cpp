/*
 * Builds both paths from the configuration path's text alone, without touching the disk.
 */
#include "lending/files.h"

#include <filesystem>

#include "ledger/ledger.h"
#include "lending/plan_file.h"

namespace orvane::lending {

AccountFiles accountFiles(const std::string& configPath) {
  const std::filesystem::path config(configPath);
  const std::filesystem::path dir = config.parent_path();
  if (config.filename() == "desktop.json") {
    return {(dir / ledger::kFileName).string(), (dir / kPlanFileName).string()};
  }
  // Only the last extension is dropped: "a.b.json" gives the stem "a.b" and so "a.b.plan.json".
  const std::string stem = config.stem().string();
  return {(dir / (stem + "." + ledger::kFileName)).string(), (dir / (stem + "." + kPlanFileName)).string()};
}

}  // namespace orvane::lending
