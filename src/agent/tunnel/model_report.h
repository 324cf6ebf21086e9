// Tells the platform which of the provider's models the user's key reaches.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/tunnel/link.h"
#include "agent/tunnel/relay_env.h"
#include "common/result.h"

namespace orvane::tunnel {

// Fetches the model list and sends a "models_report" frame. `done` runs
// later on the connection's thread: success also when there was nothing to
// report. The whole report has `env.reportTimeout`: a provider that never
// answers fails it like any other error. Call on the connection's thread.
void reportModels(std::shared_ptr<Link> link, const RelayEnv& env, std::function<void(Result<void>)> done);

}  // namespace orvane::tunnel
