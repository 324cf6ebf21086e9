// The relay's requests on their way to the lending runner: each request the
// relay takes is watched (its answer's first and last bytes, its figures)
// and handed over when it ends; while the runner winds the relay down for a
// pause, new requests are turned away and the ones already streaming finish.
// Called on the relay's thread: never waits beyond a short lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "agent/tunnel/request_observer.h"
#include "ledger/tap.h"

namespace orvane::lending {

class Intake final : public tunnel::RequestObserver {
 public:
  // `sink` takes each finished request, on the relay's thread.
  Intake(std::function<void(std::unique_ptr<ledger::Finished>)> sink, ledger::TapOptions tap);

  bool admits() override { return admitting_.load(std::memory_order_acquire); }
  std::unique_ptr<tunnel::RequestTap> begin(std::string_view method, std::string_view path,
                                            std::string_view body) override;

  // Any thread.
  void admit(bool yes) { admitting_.store(yes, std::memory_order_release); }
  // Requests taken and not yet ended. Any thread.
  std::int64_t inFlight() const { return begun_.load() - ended_->load(); }

 private:
  std::atomic<bool> admitting_{true};
  std::atomic<std::int64_t> begun_{0};
  std::shared_ptr<std::atomic<std::int64_t>> ended_ = std::make_shared<std::atomic<std::int64_t>>(0);
  ledger::LedgerObserver taps_;
};

}  // namespace orvane::lending
