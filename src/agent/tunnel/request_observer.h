// Lets someone outside the relay watch each relayed request: what was asked,
// the provider's head, the answer's bytes as they pass and how it ended.
// Every call comes on the connection's thread and must return at once: no
// disk, no lock held for long, no waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::tunnel {

// One request's view; dropped by the relay when the request is over.
class RequestTap {
 public:
  virtual ~RequestTap() = default;
  // The provider's status and head (names as the provider sent them).
  virtual void head(int status, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Answer bytes on their way back; only valid during the call.
  virtual void data(const char* bytes, std::size_t n) = 0;
  // How the request ended: "end", an "err" code, or "cancelled". Only the
  // first call counts.
  virtual void ended(std::string_view how) = 0;
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // False while the relay is winding down for a pause: a new request is
  // answered "aborted" before anything is sent, and the ones already
  // streaming finish.
  virtual bool admits() { return true; }
  // A request the relay is about to send: its method, cleaned path (no
  // query) and decoded body, only valid during the call. Null: not watched.
  virtual std::unique_ptr<RequestTap> begin(std::string_view method, std::string_view path,
                                            std::string_view body) = 0;
};

}  // namespace orvane::tunnel
