// The provider client: its transfers, spread over the bridge's multi
// handles, and their lives (pause, resume, cancel, finish, idle release).
#include "agent/tunnel/upstream_client.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_map>

#include "agent/tunnel/curl_bridge.h"
#include "agent/tunnel/upstream_transfer.h"
#include "net/curl_url.h"

namespace orvane::tunnel {

namespace net = boost::asio;
using boost::system::error_code;

struct UpstreamClient::Impl final : CurlBridge {
  Impl(net::io_context& io, std::chrono::milliseconds idleRelease)
      : CurlBridge(io), idleTimer(io), idleRelease(idleRelease) {}

  // TLS sessions and name lookups shared by every transfer: a new
  // connection to the provider resumes instead of a full handshake.
  curl::Share share;
  net::steady_timer idleTimer;  // releases idle connections after a quiet spell
  const std::chrono::milliseconds idleRelease;
  bool idleArmed = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::uint64_t nextId = 1;
  bool closed = false;

  std::weak_ptr<Impl> weakSelf() { return std::static_pointer_cast<Impl>(shared_from_this()); }

  // The first handle always stays open.
  void openMulti() { shards.push_back(openShard(kMaxIdleConnections)); }
  std::shared_ptr<Shard> pickShard();
  void collect(Shard& shard) override;
  void retire(std::uint64_t id);
  void resume(std::uint64_t id);
  void drop(std::uint64_t id);
  void finish(Transfer* t);
  void becameIdle();
};

namespace {

class Call final : public UpstreamCall {
 public:
  Call(std::weak_ptr<UpstreamClient::Impl> impl, std::uint64_t id) : impl_(std::move(impl)), id_(id) {}
  void resume() override {
    if (auto impl = impl_.lock()) impl->resume(id_);
  }
  void cancel() override {
    if (auto impl = impl_.lock()) impl->drop(id_);
  }

 private:
  std::weak_ptr<UpstreamClient::Impl> impl_;
  std::uint64_t id_;
};

}  // namespace

// The first handle with room; else a further one, up to kMaxShards; else
// the least busy.
std::shared_ptr<Shard> UpstreamClient::Impl::pickShard() {
  std::shared_ptr<Shard> least;
  for (auto& shard : shards) {
    if (shard->active < kShardTransfers) return shard;
    if (!least || shard->active < least->active) least = shard;
  }
  if (shards.size() < kMaxShards) {
    // Extra handles live for bursts: they keep few idle connections.
    shards.push_back(openShard(kMaxIdleExtraConnections));
    return shards.back();
  }
  return least;
}

// Hands every finished transfer to its sink.
void UpstreamClient::Impl::collect(Shard& shard) {
  int left = 0;
  while (shard.multi) {
    CURLMsg* msg = curl_multi_info_read(shard.multi, &left);
    if (!msg) break;
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    CURLcode rc = msg->data.result;
    curl_multi_remove_handle(shard.multi, msg->easy_handle);
    t->ended = true;
    t->result = rc;
    if (t->cancelled) {
      retire(t->id);
      continue;
    }
    // Bytes curl still holds for a paused transfer go out on resume first.
    if (!t->paused) finish(t);
  }
}

void UpstreamClient::Impl::resume(std::uint64_t id) {
  if (insideCurl()) {
    // Not from inside libcurl: once it has returned.
    net::post(io, [weak = weakSelf(), id] {
      if (auto impl = weak.lock()) impl->resume(id);
    });
    return;
  }
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer* t = it->second.get();
  if (!t->paused || t->cancelled) return;
  t->paused = false;
  // Delivers the held bytes at once (onData may refuse them again); curl
  // then asks for a time-out of zero to carry on reading.
  callCurl([&] { curl_easy_pause(t->easy.get(), CURLPAUSE_CONT); });
  if (t->ended && !t->paused && !t->cancelled) finish(t);
}

void UpstreamClient::Impl::drop(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer* t = it->second.get();
  t->cancelled = true;
  t->sink.reset();
  if (insideCurl()) {
    // Removing a handle from inside libcurl is not allowed; the transfer's
    // callbacks refuse everything until then.
    net::post(io, [weak = weakSelf(), id] {
      if (auto impl = weak.lock()) impl->drop(id);
    });
    return;
  }
  if (!t->ended) curl_multi_remove_handle(t->shard->multi, t->easy.get());
  retire(id);
}

void UpstreamClient::Impl::retire(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  it->second->shard->active--;
  transfers.erase(it);
  becameIdle();
}

// Reports the end of a transfer whose bytes have all been delivered.
void UpstreamClient::Impl::finish(Transfer* t) {
  if (t->result == CURLE_OK && !t->headDone) t->emitHead();
  Result<void> outcome = t->result == CURLE_OK ? Result<void>() : fail(t->errorText());
  std::shared_ptr<UpstreamSink> sink = std::move(t->sink);
  retire(t->id);
  if (sink) sink->onDone(std::move(outcome));
}

// After a quiet spell the pooled connections go, and with them the memory a
// burst left behind; a single wait, armed only when the last transfer ends.
void UpstreamClient::Impl::becameIdle() {
  if (!transfers.empty() || idleArmed || closed) return;
  idleArmed = true;
  idleTimer.expires_after(idleRelease);
  idleTimer.async_wait([weak = weakSelf()](const error_code& ec) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->idleArmed = false;
    if (ec || !impl->transfers.empty() || impl->closed) return;
    impl->closeShards();
    impl->openMulti();
    malloc_trim(0);
  });
}

UpstreamClient::UpstreamClient(net::io_context& io, std::chrono::milliseconds idleRelease)
    : impl_(std::make_shared<Impl>(io, idleRelease)) {
  curl::globalInit();
  impl_->share.reset(curl_share_init());
  curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  impl_->openMulti();
}

UpstreamClient::~UpstreamClient() {
  Impl& impl = *impl_;
  impl.closed = true;
  for (auto& [id, t] : impl.transfers) {
    t->cancelled = true;
    if (!t->ended) curl_multi_remove_handle(t->shard->multi, t->easy.get());
  }
  impl.transfers.clear();
  impl.closeShards();
  impl.idleTimer.cancel();
  impl.share.reset();  // after every transfer that used it
}

std::size_t UpstreamClient::active() const { return impl_->transfers.size(); }

std::size_t UpstreamClient::paused() const {
  std::size_t n = 0;
  for (const auto& [id, t] : impl_->transfers) n += t->paused;
  return n;
}

Result<std::shared_ptr<UpstreamCall>> UpstreamClient::start(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink) {
  if (req.method.empty()) req.method = "GET";
  if (auto head = checkRequestHead(req.method, req.headers); !head) return fail(head.error());
  auto url = curl::Url::parse(req.url);
  if (!url) return fail(url.error());
  if (!url->isWeb()) return fail("invalid URL: only http and https are relayed");
  if (impl_->closed || impl_->insideCurl()) {
    // Adding a transfer from inside libcurl's callbacks is not allowed.
    return fail(impl_->closed ? "client closed" : "client busy");
  }
  bool secure = url->part(CURLUPART_SCHEME) == "https";
  auto made = makeTransfer(std::move(req), std::move(sink), secure, impl_->share.get());
  if (!made) return fail(made.error());
  std::unique_ptr<Transfer> t = std::move(made).value();
  impl_->adopt(t->easy.get());

  std::uint64_t id = t->id = impl_->nextId++;
  t->shard = impl_->pickShard();
  t->shard->active++;
  CURLM* multi = t->shard->multi;
  CURL* e = t->easy.get();
  impl_->transfers.emplace(id, std::move(t));
  // curl asks for a time-out of zero and starts the transfer from there.
  curl_multi_add_handle(multi, e);
  return std::shared_ptr<UpstreamCall>(std::make_shared<Call>(impl_, id));
}

}  // namespace orvane::tunnel
