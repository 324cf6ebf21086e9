// Where an account's ledger and plan live: beside its configuration file and
// named after it, so two accounts on one machine never share a count or a
// plan. "desktop.json" (the app's own) keeps the first names, "ledger.db"
// and "plan.json"; "work.json" gets "work.ledger.db" and "work.plan.json".
#pragma once

#include <string>

namespace orvane::lending {

struct AccountFiles {
  std::string ledger;
  std::string plan;
};

AccountFiles accountFiles(const std::string& configPath);

}  // namespace orvane::lending
