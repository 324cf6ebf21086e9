// The relay agent as the rest of the application sees it: one object per
// start of the relay, reconnecting the tunnel and publishing its status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/metrics.h"
#include "agent/tunnel/offline.h"
#include "agent/tunnel/request_observer.h"
#include "orvane/settings.h"

namespace orvane::agent {

struct Config {
  std::string Server;
  std::string AgentToken;
  std::string OfficialKey;
};

struct Status {
  bool Online = false;
  std::string Detail;
  std::string LastErr;
  std::string Since;
  std::uint64_t ReqHandled = 0;
  bool TokenInvalid = false;
  // Why it is offline, as a value, for a face that words it in its own
  // language; Detail keeps the page's words. Not part of the JSON form.
  tunnel::Offline Why;

  bool operator==(const Status&) const = default;
};

// Durations and sources that tests inject; the defaults are the shipped values.
struct Options {
  std::string upstreamBase = settings::kUpstreamBase;
  std::chrono::milliseconds handshakeTimeout{15000};
  std::chrono::milliseconds welcomeTimeout{10000};
  // Also the measure of a dead tunnel: nothing at all from the platform for
  // three of these ends the connection.
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds pingWriteTimeout{5000};
  std::chrono::milliseconds reportInterval{3600000};
  // A model report that has not finished by then fails.
  std::chrono::milliseconds reportTimeout{30000};
  std::chrono::milliseconds requestLimit{900000};
  std::chrono::milliseconds initialDelay{1000};
  std::chrono::milliseconds maxDelay{60000};
  // randN replacement; empty means the OS CSPRNG.
  std::function<std::int64_t(std::int64_t)> rand;
  // Where the relay counts its work; none when empty.
  std::shared_ptr<Metrics> metrics;
  // Who watches each relayed request; none when empty.
  std::shared_ptr<tunnel::RequestObserver> observer;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using OnChange = std::function<void(agent::Status)>;

  static std::shared_ptr<Agent> New(Config cfg, OnChange onChange, Options opts = {});
  ~Agent();

  // Reconnect loop; returns after Stop() or when the platform rejected the token.
  void Run();
  // Sets the stop signal and closes an open connection at once. Any thread.
  void Stop();
  // Copy of the current status. Any thread.
  agent::Status Status() const;

  struct Impl;

 private:
  Agent() = default;
  std::unique_ptr<Impl> impl_;
};

// Integer in [0, n) from 8 CSPRNG bytes read big-endian; 0 when n <= 0 or the read fails.
std::int64_t randN(std::int64_t n);

// The wait before reconnecting after a connection end, given the current delay.
std::chrono::nanoseconds reconnectWait(std::chrono::nanoseconds delay, std::chrono::nanoseconds maxDelay,
                                       const std::function<std::int64_t(std::int64_t)>& rand);

}  // namespace orvane::agent
