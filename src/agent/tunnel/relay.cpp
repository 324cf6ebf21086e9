#include "agent/tunnel/relay.h"

#include <cstring>
#include <mutex>

#include "agent/tunnel/relay_parts.h"
#include "agent/tunnel/upstream_client.h"
#include "common/base64.h"

namespace orvane::tunnel {
namespace {

constexpr const char* kForbiddenMessage = "path 不在白名单";

std::string errFrame(const std::string& id, const char* code, std::string message) {
  Frame f;
  f.T = "err";
  f.ID = id;
  f.Code = code;
  f.Message = std::move(message);
  return encode(f);
}

void ignoreResult(const std::string&) {}

// One relayed request. Its state lives on the connection's thread; the
// client's thread only fills the read buffer (while it is free) and posts
// events. While a chunk frame waits for the tunnel the buffer stays taken,
// so the transfer pauses: nothing beyond one read is ever held here.
class Relay final : public UpstreamSink, public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<Link> link, std::string id) : link_(std::move(link)), id_(std::move(id)) {}

  void start(Frame& frame, const std::string& cleanPath) {
    std::weak_ptr<Relay> weak = weak_from_this();
    // Weak: the table holds this entry, and the connection holds the table.
    std::weak_ptr<Link> weakLink = link_;
    // Cancels arrive from the read loop, the timer, the connection's end or
    // a failed write; the relay reacts on its next turn on the connection's
    // thread, never inside the caller (which may be walking the table).
    req_ = std::make_shared<InflightReq>(id_, [weak, weakLink] {
      if (auto link = weakLink.lock()) {
        link->post([weak] {
          if (auto self = weak.lock()) self->cancelled();
        });
      }
    });
    link_->table()[id_] = req_;
    std::weak_ptr<InflightReq> weakReq = req_;
    stopTimer_ = link_->startTimer(link_->requestLimit(), [weakReq] {
      if (auto req = weakReq.lock()) req->abort();
    });

    std::optional<std::string> body;
    if (!frame.BodyB64.empty()) {
      std::string err;
      body = base64::decode(frame.BodyB64, &err);
      if (!body) {
        failBeforeHead("bad_body", err);
        return;
      }
    }
    UpstreamRequest req;
    req.method = frame.Method.empty() ? "GET" : frame.Method;
    if (!isHttpToken(req.method)) {
      failBeforeHead("bad_request", "invalid method " + quoteForMessage(req.method));
      return;
    }
    std::string err;
    std::optional<std::string> url = upstreamUrl(link_->upstreamBase(), cleanPath, frame.Query, &err);
    if (!url) {
      failBeforeHead("bad_request", err);
      return;
    }
    if (err = checkBuyerHeaders(frame.Headers); !err.empty()) {
      failBeforeHead("bad_request", err);
      return;
    }
    req.url = std::move(*url);
    req.headers = requestHeaders(frame.Headers, link_->officialKey());
    req.body = std::move(body);
    buf_ = std::make_unique_for_overwrite<char[]>(UpstreamClient::kReadSize);
    call_ = link_->upstream().start(std::move(req), shared_from_this(), &err);
    if (!call_) failBeforeHead("bad_request", err);
  }

  // ---- the client's thread ----
  void onHead(int status, HeaderList headers) override {
    link_->post([self = shared_from_this(), status, headers = std::move(headers)]() mutable {
      self->gotHead(status, std::move(headers));
    });
  }

  // Bytes that arrive before the connection's thread has taken the buffer
  // join it (one read of up to kReadSize); once its frame is on its way the
  // transfer waits.
  bool onData(const char* data, std::size_t n) override {
    std::lock_guard<std::mutex> lock(bufMu_);
    if (slot_ == Slot::Sending || fill_ + n > UpstreamClient::kReadSize) return false;
    std::memcpy(buf_.get() + fill_, data, n);
    fill_ += n;
    if (slot_ == Slot::Free) {
      slot_ = Slot::Filled;
      link_->post([self = shared_from_this()] { self->gotChunk(); });
    }
    return true;
  }

  void onDone(std::string err) override {
    link_->post([self = shared_from_this(), err = std::move(err)] { self->gotDone(err); });
  }

 private:
  enum class State { Waiting, Streaming, Finished };

  // ---- the connection's thread from here on ----
  void gotHead(int status, HeaderList headers) {
    if (state_ != State::Waiting) return;
    if (req_->cancelled()) return abortBeforeHead();
    HeadFrame head;
    head.ID = id_;
    head.Status = status;
    head.Headers = filterHead(headers);
    state_ = State::Streaming;
    link_->send(encode(head), [self = shared_from_this()](const std::string& err) {
      if (!err.empty()) self->req_->abort();
    });
  }

  void gotChunk() {
    if (state_ != State::Streaming) return;
    if (req_->cancelled()) return finish();
    std::size_t n;
    {
      std::lock_guard<std::mutex> lock(bufMu_);
      slot_ = Slot::Sending;
      n = fill_;
    }
    Frame chunk;
    chunk.T = "chunk";
    chunk.ID = id_;
    chunk.DataB64 = base64::encode(buf_.get(), n);
    link_->send(encode(chunk), [self = shared_from_this()](const std::string& err) { self->chunkWritten(err); });
  }

  void chunkWritten(const std::string& err) {
    if (!err.empty()) {
      req_->abort();
      return;
    }
    if (state_ == State::Finished) return;
    {
      std::lock_guard<std::mutex> lock(bufMu_);
      fill_ = 0;
      slot_ = Slot::Free;
    }
    call_->resume();
  }

  void gotDone(const std::string& err) {
    if (state_ == State::Finished) return;
    if (state_ == State::Waiting) {
      if (req_->cancelled()) return abortBeforeHead();
      return failBeforeHead("upstream_failed", err.empty() ? "no response from the provider" : err);
    }
    if (req_->cancelled()) return finish();
    if (err.empty()) {
      Frame end;
      end.T = "end";
      end.ID = id_;
      link_->send(encode(end), ignoreResult);
    } else {
      link_->send(errFrame(id_, "upstream_failed", err), ignoreResult);
    }
    finish();
  }

  void cancelled() {
    if (state_ == State::Waiting) return abortBeforeHead();
    if (state_ == State::Streaming) finish();
  }

  void abortBeforeHead() { failBeforeHead("aborted", "aborted"); }

  void failBeforeHead(const char* code, std::string message) {
    link_->send(errFrame(id_, code, std::move(message)), ignoreResult);
    finish();
  }

  // Every way out: the response is released, the timer stopped, the entry removed.
  void finish() {
    state_ = State::Finished;
    if (call_) call_->cancel();
    if (stopTimer_) {
      auto stop = std::move(stopTimer_);
      stopTimer_ = nullptr;
      stop();
    }
    link_->table().erase(id_);
  }

  std::shared_ptr<Link> link_;
  std::string id_;
  std::shared_ptr<InflightReq> req_;
  std::function<void()> stopTimer_;
  std::shared_ptr<UpstreamCall> call_;
  State state_ = State::Waiting;
  // One read: Free, then Filled by the client's thread, then Sending from
  // the moment the connection's thread encodes it until its frame is written.
  enum class Slot { Free, Filled, Sending };
  std::mutex bufMu_;
  Slot slot_ = Slot::Free;
  std::size_t fill_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

void handleReq(std::shared_ptr<Link> link, Frame frame) {
  std::optional<std::string> clean = normalizePath(frame.Path);
  if (!clean) {
    link->send(errFrame(frame.ID, "forbidden_target", kForbiddenMessage), ignoreResult);
    return;
  }
  auto relay = std::make_shared<Relay>(link, frame.ID);
  relay->start(frame, *clean);
}

}  // namespace orvane::tunnel
