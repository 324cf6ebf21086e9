#include "agent/tunnel/model_report.h"

namespace orvane::tunnel {

// Placeholder until the model report lands: nothing to report.
void reportModels(std::shared_ptr<Link> link, std::function<void(std::optional<std::string> err)> done) {
  link->post([done = std::move(done)] { done(std::nullopt); });
}

}  // namespace orvane::tunnel
