// The relay's view of one request turned into a ledger record. Keeps the
// answer's first and last few KiB (never the whole answer) and hands them,
// with the figures, to the writer when the request is over; reading the
// provider's usage out of them happens there, off the relay's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/tunnel/request_observer.h"
#include "ledger/record.h"

namespace orvane::ledger {

// A finished request before its answer has been read. Made once when the
// request begins and handed on by pointer, so the many requests that end
// together cost no new memory on their way to the writer.
struct Finished {
  Record record;
  std::string head;  // the answer's first bytes
  std::string tail;  // its last bytes, in order
  bool gap = false;  // bytes were skipped between the two
  bool requestModelKnown = false;
  bool read = false;  // the usage and the model are read out already

  // The memory it holds, for the queue's bound.
  std::size_t bytes() const {
    return sizeof(Finished) + head.capacity() + tail.capacity() + record.path.capacity() + record.model.capacity();
  }
};

// Thousands of answers can be open at once, each holding both windows, so
// they are as small as the provider's reports allow: the head needs the
// first event (the model; Anthropic's message_start with its input tokens,
// under 600 bytes), the tail the last report and the end marker (OpenAI's
// usage chunk with its details and "[DONE]", Anthropic's message_delta and
// message_stop, a JSON body's closing "usage" object: all well under 1 KiB).
struct TapOptions {
  std::size_t headWindow = 1024;
  std::size_t tailWindow = 2048;  // a ring: the last bytes, however long the answer
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
};

class LedgerObserver final : public tunnel::RequestObserver {
 public:
  // `sink` takes each finished request; called on the relay's thread, it
  // must not wait.
  LedgerObserver(std::function<void(std::unique_ptr<Finished>)> sink, TapOptions opts = {});
  std::unique_ptr<tunnel::RequestTap> begin(std::string_view method, std::string_view path,
                                            std::string_view body) override;

 private:
  std::function<void(std::unique_ptr<Finished>)> sink_;
  TapOptions opts_;
};

}  // namespace orvane::ledger
