/*
 * Follows one request from start to end and hands what it gathered to a sink as a Finished.
 * LedgerObserver::begin makes a Tap, which takes path, size and model from the request; head adds
 * status and timing, data counts the answer's bytes and keeps its first and last ones in bounded
 * windows, and ended completes the record. The first ended moves the Finished away, and calls
 * after it do nothing. Taps refer to the observer's sink and options, so the observer must outlive
 * them.
 */
#include "ledger/tap.h"

#include <algorithm>
#include <cstring>

#include "ledger/answer_read.h"

namespace orvane::ledger {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kPathMax = 512;
constexpr std::size_t kFirstBytes = 512;  // a window's first allocation

std::int64_t msBetween(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The first Content-Type header decides, its name matched in either case. The type is looked for
// in the first 64 characters of the value, so parameters after it do not matter.
bool eventStream(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 12 || !std::equal(name.begin(), name.end(), "content-type",
                                         [](char a, char b) { return (a | 0x20) == b || a == b; }))
      continue;
    std::string v = value.substr(0, 64);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v.find("text/event-stream") != std::string::npos;
  }
  return false;
}

class Tap final : public tunnel::RequestTap {
 public:
  Tap(std::function<void(std::unique_ptr<Finished>)>& sink, const TapOptions& opts, std::string_view path,
      std::string_view body)
      : sink_(sink), opts_(opts), started_(Steady::now()), out_(std::make_unique<Finished>()) {
    Record& r = out_->record;
    r.startedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(opts.wallClock().time_since_epoch()).count();
    r.path = std::string(path.substr(0, kPathMax));
    r.requestBytes = static_cast<std::int64_t>(body.size());
    r.model = requestModel(body);
    out_->requestModelKnown = !r.model.empty();
  }

  // A tap dropped without ended still hands over its record, as cancelled; after a normal end this
  // call returns at once.
  ~Tap() override { ended("cancelled"); }

  void head(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (done_) return;  // handed over already
    out_->record.status = status;
    out_->record.headMs = msBetween(started_, Steady::now());
    out_->record.streamed = eventStream(headers);
  }

  void data(const char* bytes, std::size_t n) override {
    if (done_) return;
    out_->record.answerBytes += static_cast<std::int64_t>(n);
    std::string& head = out_->head;
    if (head.size() < opts_.headWindow) {
      std::size_t take = std::min(n, opts_.headWindow - head.size());
      // Many streams stay open at once: most answers' first events fit the
      // first allocation, and none grows past the window.
      if (head.empty()) head.reserve(std::min(opts_.headWindow, std::max(take, kFirstBytes)));
      head.append(bytes, take);
      bytes += take;
      n -= take;
    }
    if (n == 0 || opts_.tailWindow == 0) return;
    // The tail is a ring of tailWindow bytes; `ringAt_` is where the next byte goes.
    std::string& ring = out_->tail;
    // A chunk that fills the ring by itself replaces it with its last tailWindow bytes, already in
    // order, so the next write starts at 0.
    if (n >= opts_.tailWindow) {
      ring.assign(bytes + n - opts_.tailWindow, opts_.tailWindow);
      ringAt_ = 0;
      ringFull_ = true;
      tailSeen_ += n;
      return;
    }
    tailSeen_ += n;
    if (!ringFull_) {
      if (ring.empty()) ring.reserve(std::min(opts_.tailWindow, std::max(n, kFirstBytes)));
      std::size_t room = opts_.tailWindow - ring.size();
      std::size_t take = std::min(room, n);
      ring.append(bytes, take);
      bytes += take;
      n -= take;
      if (ring.size() < opts_.tailWindow) return;
      ringFull_ = true;
      ringAt_ = 0;
    }
    // Overwrites the oldest bytes, wrapping at the end: with a window of 10, ringAt_ 8 and 5
    // bytes, 2 go to 8 and 9, then 3 to 0 through 2, leaving ringAt_ at 3.
    while (n > 0) {
      std::size_t take = std::min(n, opts_.tailWindow - ringAt_);
      std::memcpy(ring.data() + ringAt_, bytes, take);
      ringAt_ = (ringAt_ + take) % opts_.tailWindow;
      bytes += take;
      n -= take;
    }
  }

  void ended(std::string_view how) override {
    if (done_) return;
    done_ = true;
    Record& r = out_->record;
    r.ending = std::string(how);
    r.totalMs = msBetween(started_, Steady::now());
    // In a full ring the oldest byte sits at ringAt_; rotating it to the front puts the tail in
    // the answer's order.
    if (ringFull_ && ringAt_ != 0) std::rotate(out_->tail.begin(), out_->tail.begin() + ringAt_, out_->tail.end());
    // Bytes between head and tail were dropped: 12 past the head with a window of 10 lose 2.
    out_->gap = tailSeen_ > opts_.tailWindow;
    sink_(std::move(out_));
  }

 private:
  std::function<void(std::unique_ptr<Finished>)>& sink_;
  const TapOptions& opts_;
  Steady::time_point started_;
  std::unique_ptr<Finished> out_;
  std::size_t ringAt_ = 0;
  bool ringFull_ = false;
  std::uint64_t tailSeen_ = 0;  // bytes past the head window
  bool done_ = false;
};

}  // namespace

LedgerObserver::LedgerObserver(std::function<void(std::unique_ptr<Finished>)> sink, TapOptions opts)
    : sink_(std::move(sink)), opts_(std::move(opts)) {}

std::unique_ptr<tunnel::RequestTap> LedgerObserver::begin(std::string_view, std::string_view path,
                                                          std::string_view body) {
  return std::make_unique<Tap>(sink_, opts_, path, body);
}

}  // namespace orvane::ledger
