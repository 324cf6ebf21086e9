#include "agent/tunnel/upstream_client.h"

namespace orvane::tunnel {

struct UpstreamClient::Impl {};

UpstreamClient::UpstreamClient() : impl_(std::make_unique<Impl>()) {}
UpstreamClient::~UpstreamClient() = default;

}  // namespace orvane::tunnel
