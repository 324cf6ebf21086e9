// Tells the platform which of the provider's models the user's key reaches.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/tunnel/link.h"
#include "agent/tunnel/relay_env.h"

namespace orvane::tunnel {

// Fetches the model list and sends a "models_report" frame. `done` runs
// later on the connection's thread with nullopt on success or nothing to
// report, else the error text. The whole report has `env.reportTimeout`: a
// provider that never answers fails it like any other error. Call on the
// connection's thread.
void reportModels(std::shared_ptr<Link> link, const RelayEnv& env,
                  std::function<void(std::optional<std::string> err)> done);

}  // namespace orvane::tunnel
