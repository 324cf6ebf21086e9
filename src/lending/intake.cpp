/*
 * Counts requests as they begin and end, and leaves the watching itself to the wrapped ledger
 * observer.
 */
#include "lending/intake.h"

namespace orvane::lending {

Intake::Intake(std::function<void(std::unique_ptr<ledger::Finished>)> sink, ledger::TapOptions tap)
    : taps_(
          [sink = std::move(sink), ended = ended_](std::unique_ptr<ledger::Finished> f) {
            // Counted before the hand-over, so inFlight() can reach zero while the sink still
            // runs.
            ended->fetch_add(1);
            sink(std::move(f));
          },
          std::move(tap)) {}

std::unique_ptr<tunnel::RequestTap> Intake::begin(std::string_view method, std::string_view path,
                                                  std::string_view body) {
  begun_.fetch_add(1);
  return taps_.begin(method, path, body);
}

}  // namespace orvane::lending
