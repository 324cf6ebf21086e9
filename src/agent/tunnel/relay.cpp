#include "agent/tunnel/relay.h"

#include <algorithm>

#include "agent/tunnel/relay_parts.h"
#include "agent/tunnel/upstream_client.h"
#include "common/base64.h"

namespace orvane::tunnel {
namespace {

constexpr const char* kForbiddenMessage = "path 不在白名单";
constexpr std::size_t kRead = UpstreamClient::kReadSize;

std::string errFrame(const std::string& id, const char* code, std::string message) {
  Frame f;
  f.T = "err";
  f.ID = id;
  f.Code = code;
  f.Message = std::move(message);
  return encode(f);
}

void ignoreResult(const boost::system::error_code&) {}

// One relayed request, entirely on the connection's thread. At most two
// reads are held: one whose chunk frame is on its way (already encoded into
// `frame_`, a buffer reused for every chunk) and one being filled (`fill_`).
// When both are taken the transfer pauses, so a stalled tunnel stops the
// provider and memory stays at two reads per request. Both buffers grow to
// what actually arrives: thousands of event streams waiting on a busy tunnel
// each hold a few hundred bytes, not two full reads.
class Relay final : public UpstreamSink, public Link::Writer, public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<Link> link, std::shared_ptr<const RelayEnv> env, std::string id)
      : link_(std::move(link)), env_(std::move(env)), id_(std::move(id)) {}

  void start(Frame& frame, Body& body, const std::string& cleanPath) {
    if (auto* m = metrics()) m->inFlight++;
    counted_ = true;
    std::weak_ptr<Relay> weak = weak_from_this();
    // Weak: the table holds this entry, and the connection holds the table.
    std::weak_ptr<Link> weakLink = link_;
    // Cancels arrive from the read loop, the timer, the connection's end or
    // a failed write; the relay reacts on its next turn, never inside the
    // caller (which may be walking the table).
    req_ = std::make_shared<InflightReq>(id_, [weak, weakLink] {
      if (auto link = weakLink.lock()) {
        link->post([weak] {
          if (auto self = weak.lock()) self->cancelled();
        });
      }
    });
    link_->table()[id_] = req_;
    std::weak_ptr<InflightReq> weakReq = req_;
    stopTimer_ = link_->startTimer(env_->requestLimit, [weakReq] {
      if (auto req = weakReq.lock()) req->abort();
    });

    if (!body.bytes) return failBeforeHead("bad_body", body.bytes.error());
    UpstreamRequest req;
    req.method = frame.Method.empty() ? "GET" : frame.Method;
    // The buyer's own headers are checked before framing headers are dropped.
    if (auto head = checkRequestHead(req.method, frame.Headers); !head) return failBeforeHead("bad_request", head.error());
    auto url = upstreamUrl(env_->upstreamBase, cleanPath, frame.Query);
    if (!url) return failBeforeHead("bad_request", url.error());
    req.url = std::move(*url);
    req.headers = requestHeaders(frame.Headers, env_->officialKey);
    if (env_->observer && !env_->observer->admits()) return abortBeforeHead();
    if (env_->observer) tap_ = env_->observer->begin(req.method, cleanPath, *body.bytes);
    if (body.present) req.body = std::move(body.bytes).value();
    sentAt_ = std::chrono::steady_clock::now();
    auto call = env_->upstream->start(std::move(req), shared_from_this());
    if (!call) return failBeforeHead("bad_request", call.error());
    call_ = std::move(*call);
  }

  // ---- called from inside the provider client ----
  void onHead(int status, HeaderList headers) override {
    if (state_ != State::Waiting) return;
    if (req_->cancelled()) return abortBeforeHead();
    if (auto* m = metrics())
      m->observeHeadSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt_).count());
    if (tap_) tap_->head(status, headers);
    HeadFrame head;
    head.ID = id_;
    head.Status = status;
    head.Headers = filterHead(headers);
    state_ = State::Streaming;
    link_->send(encode(head), [weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && ec) self->req_->abort();
    });
  }

  bool onData(const char* data, std::size_t n) override {
    if (state_ != State::Streaming) return true;
    if (req_->cancelled()) {
      finish();
      return true;
    }
    if (!writing_) {
      sendChunk(data, n);
      return true;
    }
    if (fill_.size() + n <= kRead) {
      // Doubling, but never past one read.
      if (fill_.capacity() < fill_.size() + n)
        fill_.reserve(std::min(kRead, std::max(fill_.size() + n, 2 * fill_.capacity())));
      fill_.append(data, n);
      return true;
    }
    paused_ = true;  // both reads taken: the client holds these bytes
    return false;
  }

  void onDone(Result<void> outcome) override {
    if (state_ == State::Finished) return;
    if (state_ == State::Waiting) {
      if (req_->cancelled()) return abortBeforeHead();
      return failBeforeHead("upstream_failed", outcome ? "no response from the provider" : outcome.error());
    }
    if (req_->cancelled()) return finish();
    if (!fill_.empty()) {
      // The last read is still to go out; the final frame follows it.
      outcome_ = std::move(outcome);
      ended_ = true;
      return;
    }
    sendFinal(outcome);
  }

 private:
  enum class State { Waiting, Streaming, Finished };

  Metrics* metrics() const { return env_->metrics.get(); }

  // Encodes into the reused frame buffer and puts it on its way. The buffer
  // grows to the largest chunk seen, not to the largest possible: thousands
  // of event streams with small reads then hold small buffers.
  void sendChunk(const char* data, std::size_t n) {
    std::size_t need = base64::encodedSize(n) + 64 + 6 * id_.size();
    if (frame_.capacity() < need) frame_.reserve(std::max(need, std::min(2 * frame_.capacity(), maxFrame_)));
    encodeChunk(frame_, id_, data, n);
    if (auto* m = metrics()) m->bytesRelayed += n;
    if (tap_) tap_->data(data, n);
    writing_ = true;
    link_->sendView(frame_, shared_from_this());
  }

  void written(const boost::system::error_code& ec) override {
    writing_ = false;
    if (ec) {
      req_->abort();
      return;
    }
    if (state_ != State::Streaming || req_->cancelled()) return;
    if (!fill_.empty()) {
      // Taken out before sending, as a read may arrive while it goes; its
      // buffer comes back for the next read unless one started a new one.
      std::string sending;
      sending.swap(fill_);
      sendChunk(sending.data(), sending.size());
      if (fill_.empty()) {
        sending.clear();
        fill_.swap(sending);
      }
    }
    if (ended_) {
      ended_ = false;
      return sendFinal(outcome_);
    }
    if (paused_) {
      paused_ = false;
      call_->resume();  // may hand over the held bytes right here
    }
  }

  void sendFinal(const Result<void>& outcome) {
    if (outcome) {
      Frame end;
      end.T = "end";
      end.ID = id_;
      // Counted first: the platform may act on the frame at once.
      if (auto* m = metrics()) m->requestsEnded++;
      if (tap_) tap_->ended("end");
      link_->send(encode(end), ignoreResult);
    } else {
      sendErr("upstream_failed", outcome.error());
    }
    finish();
  }

  void cancelled() {
    if (state_ == State::Waiting) return abortBeforeHead();
    if (state_ == State::Streaming) {
      if (auto* m = metrics()) m->addError("cancelled");
      finish();
    }
  }

  void abortBeforeHead() { failBeforeHead("aborted", "aborted"); }

  void failBeforeHead(const char* code, std::string message) {
    sendErr(code, std::move(message));
    finish();
  }

  void sendErr(const char* code, std::string message) {
    if (auto* m = metrics()) m->addError(code);
    if (tap_) tap_->ended(code);
    link_->send(errFrame(id_, code, std::move(message)), ignoreResult);
  }

  // Every way out: the response is released, the timer stopped, the entry removed.
  void finish() {
    if (state_ == State::Finished) return;
    state_ = State::Finished;
    if (call_) call_->cancel();
    if (stopTimer_) {
      auto stop = std::move(stopTimer_);
      stopTimer_ = nullptr;
      stop();
    }
    link_->table().erase(id_);
    if (tap_) tap_->ended("cancelled");  // no final frame went out
    tap_.reset();
    if (counted_) {
      if (auto* m = metrics()) m->inFlight--;
      counted_ = false;
    }
    std::string().swap(fill_);
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<const RelayEnv> env_;
  std::string id_;
  std::shared_ptr<InflightReq> req_;
  std::function<void()> stopTimer_;
  std::shared_ptr<UpstreamCall> call_;
  std::unique_ptr<RequestTap> tap_;  // set only when someone watches
  std::chrono::steady_clock::time_point sentAt_;
  State state_ = State::Waiting;
  bool counted_ = false;

  std::string frame_;                // the chunk frame on its way, reused
  const std::size_t maxFrame_ = base64::encodedSize(kRead) + 64 + 6 * id_.size();
  bool writing_ = false;
  std::string fill_;                 // the read being filled, at most kRead bytes
  bool paused_ = false;              // the client holds bytes we refused
  bool ended_ = false;               // the body ended behind `fill_`
  Result<void> outcome_;             // how the body ended, kept while `fill_` goes
};

}  // namespace

void handleReq(std::shared_ptr<Link> link, std::shared_ptr<const RelayEnv> env, Frame frame, Body body) {
  std::optional<std::string> clean = normalizePath(frame.Path);
  if (!clean) {
    if (env->metrics) env->metrics->addError("forbidden_target");
    link->send(errFrame(frame.ID, "forbidden_target", kForbiddenMessage), ignoreResult);
    return;
  }
  auto relay = std::make_shared<Relay>(link, std::move(env), frame.ID);
  relay->start(frame, body, *clean);
}

void handleReq(std::shared_ptr<Link> link, std::shared_ptr<const RelayEnv> env, Frame frame) {
  Body body = Body::of(frame.BodyB64);
  frame.BodyB64.clear();
  handleReq(std::move(link), std::move(env), std::move(frame), std::move(body));
}

}  // namespace orvane::tunnel
