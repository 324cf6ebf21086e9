#include "agent/tunnel/curl_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace orvane::tunnel {

namespace net = boost::asio;
using boost::system::error_code;

// One socket libcurl asked to watch. A connection's socket (opened through
// onOpen) stays registered with the reactor until curl closes it through
// onClose: curl drops a paused transfer's socket from its interest set and
// asks for it again on resume, once per chunk under a slow tunnel, and
// registering anew each time cost two epoll_ctl calls. Other descriptors
// (the name resolver's socket pair, which curl closes itself) are released
// as soon as curl lets go of them.
struct Watch {
  // Never throws (it runs inside libcurl): a failed registration leaves
  // `sd` closed.
  Watch(net::io_context& io, curl_socket_t fd, bool connection) : sd(io), fd(fd), connection(connection) {
    error_code ec;
    sd.assign(fd, ec);
  }
  ~Watch() {
    if (sd.is_open()) sd.release();
  }
  net::posix::stream_descriptor sd;
  curl_socket_t fd;
  bool connection;         // opened through onOpen: closed through onClose
  Shard* shard = nullptr;  // valid while not gone
  int want = 0;            // CURL_POLL_IN / _OUT bits; 0: registered, but nobody asks
  bool reading = false, writing = false;
  bool gone = false;
};

std::shared_ptr<Shard> CurlBridge::openShard(long maxIdle) {
  auto shard = std::make_shared<Shard>(io, this);
  CURLM* multi = shard->multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // A burst must not leave thousands of idle connections behind.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdle);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlBridge::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, shard.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlBridge::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, shard.get());
  return shard;
}

void CurlBridge::closeShards() {
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    if (w->sd.is_open()) w->sd.release();
  }
  watches_.clear();
  for (auto& shard : shards) {
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(shard->multi);
    shard->multi = nullptr;
    shard->timer.cancel();
  }
  shards.clear();
}

// The connection may outlive its transfer in curl's cache: the bridge, not
// the transfer, is told when it closes.
void CurlBridge::adopt(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlBridge::onOpen);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlBridge::onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlBridge::act(Shard& shard, curl_socket_t s, int events) {
  if (!shard.multi) return;
  int running = 0;
  callCurl([&] { curl_multi_socket_action(shard.multi, s, events, &running); });
  collect(shard);
}

int CurlBridge::onTimer(CURLM*, long ms, void* userp) {
  auto* shard = static_cast<Shard*>(userp);
  CurlBridge* self = shard->owner;
  if (ms < 0) {
    shard->timer.cancel();
    return 0;
  }
  // Weak: a handle closed meanwhile is never touched.
  std::weak_ptr<Shard> weakShard = shard->weak_from_this();
  std::weak_ptr<CurlBridge> weak = self->weak_from_this();
  if (ms == 0) {
    // "Now" comes with every un-pause: a turn of the loop, not a kernel
    // timer to re-arm. A stale armed timer or a second turn is harmless:
    // curl then finds nothing due.
    if (!shard->turnQueued) {
      shard->turnQueued = true;
      net::post(self->io, [weak, weakShard] {
        auto bridge = weak.lock();
        auto shard = weakShard.lock();
        if (!bridge || !shard) return;
        shard->turnQueued = false;
        bridge->act(*shard, CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  shard->timer.expires_after(std::chrono::milliseconds(ms));
  shard->timer.async_wait([weak, weakShard](const error_code& ec) {
    if (ec) return;
    auto bridge = weak.lock();
    auto shard = weakShard.lock();
    if (bridge && shard) bridge->act(*shard, CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Lets go of a watch before its descriptor is closed or handed out again.
void CurlBridge::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->gone = true;
  it->second->sd.release();
  watches_.erase(it);
}

int CurlBridge::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* shard = static_cast<Shard*>(userp);
  CurlBridge* self = shard->owner;
  auto it = self->watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->watches_.end()) return 0;
    if (it->second->connection) {
      // Stays registered until onClose; a wait still pending ends unheard.
      it->second->want = 0;
      return 0;
    }
    // Deregisters from the reactor before curl closes the descriptor.
    self->forget(s);
    return 0;
  }
  if (it == self->watches_.end()) {
    auto w = std::make_shared<Watch>(self->io, s, false);
    if (!w->sd.is_open()) return -1;
    it = self->watches_.emplace(s, std::move(w)).first;
  }
  it->second->shard = shard;
  it->second->want = what;
  self->arm(it->second);
  return 0;
}

// Every connection's socket, registered with the reactor from the start.
// Called from inside libcurl (connect); the loop's thread.
curl_socket_t CurlBridge::onOpen(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* self = static_cast<CurlBridge*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // A stale entry for a number the kernel has handed out again: let go of
  // it before the new socket is registered, never after.
  self->forget(fd);
  auto w = std::make_shared<Watch>(self->io, fd, true);
  if (!w->sd.is_open()) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  self->watches_.emplace(fd, std::move(w));
  return fd;
}

// curl is done with a connection (also while its multi handle is cleaned
// up): the reactor lets go of it first, then it is closed. Pending waits end
// with an error and find their watch gone.
int CurlBridge::onClose(void* userp, curl_socket_t s) {
  auto* self = static_cast<CurlBridge*>(userp);
  auto it = self->watches_.find(s);
  if (it == self->watches_.end()) return ::close(s);
  std::shared_ptr<Watch> w = std::move(it->second);
  self->watches_.erase(it);
  w->gone = true;
  error_code ec;
  w->sd.close(ec);
  return ec ? -1 : 0;
}

// Waits for each readiness curl asked for, one wait per direction. A wait
// started on a descriptor that is ready already completes at once, so bytes
// curl left unread are never stranded.
void CurlBridge::arm(const std::shared_ptr<Watch>& w) {
  await(w, CURL_POLL_IN);
  await(w, CURL_POLL_OUT);
}

// One direction's wait, unless curl does not ask for it or it waits already.
void CurlBridge::await(const std::shared_ptr<Watch>& w, int direction) {
  const bool in = direction == CURL_POLL_IN;
  bool& waiting = in ? w->reading : w->writing;
  if (!(w->want & direction) || waiting) return;
  waiting = true;
  auto kind = in ? net::posix::stream_descriptor::wait_read : net::posix::stream_descriptor::wait_write;
  w->sd.async_wait(kind, [weak = weak_from_this(), w, in, direction](const error_code& ec) {
    (in ? w->reading : w->writing) = false;
    auto bridge = weak.lock();
    if (ec || w->gone || !bridge) return;
    if (w->want & direction) bridge->act(*w->shard, w->fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!w->gone) bridge->arm(w);
  });
}

}  // namespace orvane::tunnel
