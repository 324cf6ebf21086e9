// libcurl's multi interface on the agent's own event loop: each socket curl
// asks about is watched by the loop's reactor, curl's time-outs are the
// loop's timers, and every callback runs on the loop's thread. What a
// finished transfer means is the client's business (collect()).
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvane::tunnel {

class CurlBridge;
struct Watch;

// One libcurl multi handle and its connection cache. Debian's libcurl walks
// all of a host's connections in the cache for every new transfer and every
// finished one; with thousands of concurrent HTTP/1.1 transfers those walks
// took most of the agent's CPU. A client spreads its transfers over several
// of these, so each walk stays short.
struct Shard : std::enable_shared_from_this<Shard> {
  Shard(boost::asio::io_context& io, CurlBridge* owner) : timer(io), owner(owner) {}
  CURLM* multi = nullptr;
  boost::asio::steady_timer timer;  // libcurl's own time-outs
  CurlBridge* owner;
  bool turnQueued = false;  // a zero time-out waits for the loop's next turn
  std::size_t active = 0;   // transfers it runs
};

class CurlBridge : public std::enable_shared_from_this<CurlBridge> {
 public:
  explicit CurlBridge(boost::asio::io_context& io) : io(io) {}
  virtual ~CurlBridge() = default;
  CurlBridge(const CurlBridge&) = delete;
  CurlBridge& operator=(const CurlBridge&) = delete;

  // A further multi handle that keeps at most `maxIdle` idle connections.
  std::shared_ptr<Shard> openShard(long maxIdle);
  // Only with no transfer left: every handle and pooled connection goes.
  void closeShards();
  // Routes the connections `easy` opens through the loop's reactor.
  void adopt(CURL* easy);
  // Lets curl act on socket `s` (or on its time-outs), then collects.
  void act(Shard& shard, curl_socket_t s, int events);

  // True while libcurl is on the stack and may call into a sink: adding,
  // removing or resuming a transfer must wait until it has returned.
  bool insideCurl() const { return inCurl_ > 0; }
  // Runs `fn` with libcurl marked as on the stack.
  template <class F>
  void callCurl(F&& fn) {
    ++inCurl_;
    fn();
    --inCurl_;
  }

  boost::asio::io_context& io;
  std::vector<std::shared_ptr<Shard>> shards;

 protected:
  // After every action on `shard`: hands its finished transfers over.
  virtual void collect(Shard& shard) = 0;

 private:
  void arm(const std::shared_ptr<Watch>& w);
  void await(const std::shared_ptr<Watch>& w, int direction);
  void forget(curl_socket_t fd);

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int onTimer(CURLM*, long ms, void* userp);
  static curl_socket_t onOpen(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static int onClose(void* userp, curl_socket_t s);

  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  int inCurl_ = 0;
};

}  // namespace orvane::tunnel
