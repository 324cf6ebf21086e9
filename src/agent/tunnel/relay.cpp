#include "agent/tunnel/relay.h"

#include "common/json_write.h"

namespace orvane::tunnel {

// Placeholder until the relay lands: every request is refused.
void handleReq(std::shared_ptr<Link> link, Frame frame) {
  Frame err;
  err.T = "err";
  err.ID = frame.ID;
  err.Code = "upstream_failed";
  err.Message = "relay not available";
  link->send(encode(err), [](const std::string&) {});
}

std::optional<std::string> normalizePath(std::string_view) { return std::nullopt; }

}  // namespace orvane::tunnel
