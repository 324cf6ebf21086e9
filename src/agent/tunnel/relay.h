// One buyer request: path check, replay against the provider with the user's
// key, and the answer streamed back as head/chunk/end or err frames.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tunnel/frame.h"
#include "agent/tunnel/link.h"
#include "agent/tunnel/relay_env.h"

namespace orvane::tunnel {

// Starts relaying `frame` (a "req") whose body the decoder has already
// turned into `body`; returns at once. Call on the connection's thread.
void handleReq(std::shared_ptr<Link> link, std::shared_ptr<const RelayEnv> env, Frame frame, Body body);

// The same for a frame that still carries its body as "body_b64".
void handleReq(std::shared_ptr<Link> link, std::shared_ptr<const RelayEnv> env, Frame frame);

// The cleaned path when it is allowed, nullopt when it is refused.
std::optional<std::string> normalizePath(std::string_view path);

}  // namespace orvane::tunnel
