// The tunnel connection: dial, greet, relay, keep alive, end. Everything
// here runs on the agent's thread (an io_context); the only way in from
// other threads is through Core, which posts onto that thread.
#include "agent/tunnel/session.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <limits.h>

#include "agent/agent.h"
#include "agent/agent_impl.h"
#include "agent/tunnel/frame.h"
#include "agent/tunnel/link.h"
#include "agent/tunnel/model_report.h"
#include "agent/tunnel/relay.h"
#include "orvane/settings.h"

namespace orvane::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Core

Core::Core(net::io_context& io, UpstreamClient* upstream, std::string key, std::string base,
           std::chrono::milliseconds limit)
    : officialKey(std::move(key)), upstreamBase(std::move(base)), requestLimit(limit), io_(&io),
      upstream_(upstream) {}

void Core::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (io_) net::post(*io_, std::move(fn));
}

void Core::dispatch(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!io_) return;
    if (!io_->get_executor().running_in_this_thread()) {
      net::post(*io_, std::move(fn));
      return;
    }
  }
  fn();
}

void Core::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  io_ = nullptr;
}

// ---------------------------------------------------------------------------
// URL and host name

std::string tunnelUrl(std::string_view server) {
  std::string_view base = server;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  constexpr std::string_view kHttp = "http://", kHttps = "https://";
  if (base.substr(0, kHttp.size()) == kHttp) {
    return "ws://" + std::string(base.substr(kHttp.size())) + "/agent/ws";
  }
  if (base.substr(0, kHttps.size()) == kHttps) base.remove_prefix(kHttps.size());
  if (base.substr(0, kHttp.size()) == kHttp) base.remove_prefix(kHttp.size());
  return "wss://" + std::string(base) + "/agent/ws";
}

std::string osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

struct Target {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // as written in the URL
  std::string path;
};

std::optional<Target> parseTarget(const std::string& url, std::string* err) {
  Target t;
  std::string_view rest = url;
  if (rest.substr(0, 6) == "wss://") {
    t.secure = true;
    rest.remove_prefix(6);
  } else if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
  } else {
    *err = "malformed ws or wss URL";
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.hostHeader = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *err = "malformed ws or wss URL";
      return std::nullopt;
    }
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        *err = "malformed ws or wss URL";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty()) {
    *err = "malformed ws or wss URL";
    return std::nullopt;
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      *err = "invalid port in URL \"" + url + "\"";
      return std::nullopt;
    }
  }
  t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
  return t;
}

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// ---------------------------------------------------------------------------
// The write side of a connection, as its Link reaches it.

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void enqueue(std::string message, Link::Done done) = 0;
};

const char* kClosedText = "use of closed connection";

class LinkImpl final : public Link, public std::enable_shared_from_this<LinkImpl> {
 public:
  LinkImpl(std::shared_ptr<Core> core, std::weak_ptr<Writer> writer)
      : core_(std::move(core)), writer_(std::move(writer)) {}

  void send(std::string message, Done done) override {
    core_->dispatch([self = shared_from_this(), m = std::move(message), d = std::move(done)]() mutable {
      auto w = self->writer_.lock();
      if (self->ended_ || !w) {
        if (d) self->core_->post([d = std::move(d)] { d(kClosedText); });
        return;
      }
      w->enqueue(std::move(m), std::move(d));
    });
  }

  void post(std::function<void()> fn) override { core_->post(std::move(fn)); }

  InflightTable& table() override { return table_; }

  std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) override {
    auto t = std::make_shared<net::steady_timer>(*core_->io(), after);
    t->async_wait([t, fn = std::move(fn)](const error_code& ec) {
      if (!ec) fn();
    });
    return [w = std::weak_ptr<net::steady_timer>(t)] {
      if (auto t = w.lock()) t->cancel();
    };
  }

  const std::string& officialKey() const override { return core_->officialKey; }
  const std::string& upstreamBase() const override { return core_->upstreamBase; }
  std::chrono::milliseconds requestLimit() const override { return core_->requestLimit; }
  UpstreamClient& upstream() override { return core_->upstream(); }

  void markEnded() { ended_ = true; }

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<Writer> writer_;
  InflightTable table_;
  bool ended_ = false;
};

// A connection whose URL could not be used: nothing to close.
class NoConnection final : public Connection {
 public:
  void closeNow(std::string) override {}
};

// ---------------------------------------------------------------------------
// One connection over a plain or a TLS stream.

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
class Conn final : public Connection, public Writer, public std::enable_shared_from_this<Conn<WS>> {
  static constexpr bool kTls = std::is_same_v<WS, TlsWs>;

 public:
  Conn(SessionHost host, Target target, std::function<void(EndReason)> done)
      : host_(std::move(host)),
        target_(std::move(target)),
        done_(std::move(done)),
        io_(*host_.core->io()),
        resolver_(io_),
        deadline_(io_),
        pingTimer_(io_),
        pingDeadline_(io_),
        reportTimer_(io_) {
    if constexpr (kTls) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      ws_ = std::make_unique<WS>(io_, *tls_);
    } else {
      ws_ = std::make_unique<WS>(io_);
    }
  }

  void start() {
    auto self = this->shared_from_this();
    phase_ = Phase::Dial;
    deadline_.expires_after(host_.opts->handshakeTimeout);
    deadline_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ == Phase::Dial)
        self->abortWith("i/o timeout (no handshake within " + seconds(self->host_.opts->handshakeTimeout) + ")");
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [self](const error_code& ec, tcp::resolver::results_type results) {
                              self->onResolve(ec, std::move(results));
                            });
  }

  void closeNow(std::string cause) override {
    if (phase_ == Phase::Ended) return;
    abortWith(std::move(cause));
    // Waiting for the first model report there is no socket operation that
    // would notice the close.
    if (phase_ == Phase::Reporting) end({closeCause_, std::nullopt});
  }

  void enqueue(std::string message, Link::Done done) override {
    if (phase_ == Phase::Ended || closed_) {
      if (done) net::post(io_, [done = std::move(done)] { done(kClosedText); });
      return;
    }
    queue_.push_back(Item{std::move(message), std::move(done), false});
    pump();
  }

 private:
  enum class Phase { Idle, Dial, Hello, Welcome, Reporting, Established, Ended };

  struct Item {
    std::string message;
    Link::Done done;
    bool ping;
  };

  // Closes the socket; the operation in progress then fails and its handler
  // ends the connection with `cause`.
  void abortWith(std::string cause) {
    if (!closed_) {
      closed_ = true;
      closeCause_ = std::move(cause);
    }
    resolver_.cancel();
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // The text of a failed operation. Reads learn the platform's close frame.
  std::string errorText(const error_code& ec, std::optional<CloseInfo>* close = nullptr) {
    if (closed_ && !closeCause_.empty()) return closeCause_;
    // A close frame received counts even when the teardown after it failed
    // (a peer that resets the socket right after closing).
    if (ec == websocket::error::closed || (close && ws_->reason().code != websocket::close_code::none)) {
      const auto& r = ws_->reason();
      int code = r.code == 0 ? 1005 : static_cast<int>(r.code);
      std::string reason(r.reason.data(), r.reason.size());
      if (close) *close = CloseInfo{code, reason};
      return "websocket: close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "unexpected EOF";
    return ec.message();
  }

  void onResolve(const error_code& ec, tcp::resolver::results_type results) {
    if (ec) return end({"dial: " + errorText(ec), std::nullopt});
    auto self = this->shared_from_this();
    beast::get_lowest_layer(*ws_).async_connect(results, [self](const error_code& ec, const tcp::endpoint&) {
      self->onConnect(ec);
    });
  }

  void onConnect(const error_code& ec) {
    if (ec) {
      if (closed_) return end({"dial: " + errorText(ec), std::nullopt});
      return end({"dial: connect " + target_.hostHeader + ": " + ec.message(), std::nullopt});
    }
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      SSL* ssl = ws_->next_layer().native_handle();
      error_code notIp;
      net::ip::make_address(target_.host, notIp);
      if (notIp) {
        // A name: send it for SNI and check the certificate against it.
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        SSL_set1_host(ssl, target_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
      }
      auto self = this->shared_from_this();
      ws_->next_layer().async_handshake(ssl::stream_base::client, [self](const error_code& ec) {
        if (ec) {
          std::string text = self->errorText(ec);
          long verify = SSL_get_verify_result(self->ws_->next_layer().native_handle());
          if (!self->closed_ && verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
          return self->end({"dial: tls: " + text, std::nullopt});
        }
        self->handshake();
      });
    } else {
      handshake();
    }
  }

  void handshake() {
    ws_->set_option(websocket::stream_base::decorator([token = host_.cfg->AgentToken](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::user_agent, std::string("orvane/") + settings::kAgentVersion);
    }));
    ws_->auto_fragment(false);
    // Masking happens in this buffer; at the default 4 KiB a body chunk frame
    // left in about ten separate socket writes.
    ws_->write_buffer_bytes(64 * 1024);
    ws_->read_message_max(0);
    auto self = this->shared_from_this();
    ws_->async_handshake(res_, target_.hostHeader, target_.path, [self](const error_code& ec) {
      if (ec) {
        if (ec == websocket::error::upgrade_declined && !self->closed_) {
          return self->end({"dial: bad handshake: HTTP " + std::to_string(self->res_.result_int()) + " " +
                                std::string(self->res_.reason()),
                            std::nullopt});
        }
        return self->end({"dial: " + self->errorText(ec), std::nullopt});
      }
      self->res_ = {};
      self->hello();
    });
  }

  void hello() {
    if (closed_) return end({"dial: " + closeCause_, std::nullopt});
    phase_ = Phase::Hello;
    deadline_.cancel();
    Frame f;
    f.T = "hello";
    f.Version = settings::kAgentVersion;
    f.Hostname = osHostname();
    helloText_ = encode(f);
    ws_->text(true);
    auto self = this->shared_from_this();
    ws_->async_write(net::buffer(helloText_), [self](const error_code& ec, std::size_t) {
      if (ec) return self->end({"hello: " + self->errorText(ec), std::nullopt});
      self->awaitWelcome();
    });
  }

  void awaitWelcome() {
    if (closed_) return end({"hello: " + closeCause_, std::nullopt});
    phase_ = Phase::Welcome;
    auto self = this->shared_from_this();
    deadline_.expires_after(host_.opts->welcomeTimeout);
    deadline_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ == Phase::Welcome)
        self->abortWith("i/o timeout (no welcome within " + seconds(self->host_.opts->welcomeTimeout) + ")");
    });
    ws_->async_read(buf_, [self](const error_code& ec, std::size_t) { self->onWelcome(ec); });
  }

  void onWelcome(const error_code& ec) {
    deadline_.cancel();
    if (ec || closed_) {
      std::optional<CloseInfo> close;
      std::string text = errorText(ec, &close);
      return end({"welcome: " + text, close});
    }
    std::string err;
    auto f = decode(message(), &err);
    buf_.consume(buf_.size());
    if (!f) return end({"welcome: " + err, std::nullopt});
    if (f->T != "welcome") return end({"expected welcome, got " + f->T, std::nullopt});

    host_.setStatus(true, "在线");
    link_ = std::make_shared<LinkImpl>(host_.core, std::weak_ptr<Writer>(this->shared_from_this()));
    if (closed_) return end({closeCause_, std::nullopt});  // stopped from the status callback

    // The first report finishes before the platform's frames are read.
    phase_ = Phase::Reporting;
    std::weak_ptr<Conn> weak = this->shared_from_this();
    reportModels(link_, [weak](std::optional<std::string> err) {
      auto self = weak.lock();
      if (!self || self->phase_ != Phase::Reporting) return;
      if (err) agent::logf("models report: " + *err);
      self->established();
    });
  }

  void established() {
    phase_ = Phase::Established;
    auto now = std::chrono::steady_clock::now();
    nextReport_ = now + host_.opts->reportInterval;
    nextPing_ = now + host_.opts->pingInterval;
    scheduleReport();
    schedulePing();
    read();
  }

  void scheduleReport() {
    reportTimer_.expires_at(nextReport_);
    auto self = this->shared_from_this();
    reportTimer_.async_wait([self](const error_code& ec) {
      if (ec || self->phase_ != Phase::Established) return;
      std::weak_ptr<Conn> weak = self;
      reportModels(self->link_, [weak](std::optional<std::string>) {
        auto c = weak.lock();
        if (!c || c->phase_ != Phase::Established) return;
        auto now = std::chrono::steady_clock::now();
        c->nextReport_ += c->host_.opts->reportInterval;
        if (c->nextReport_ <= now) c->nextReport_ = now + c->host_.opts->reportInterval;
        c->scheduleReport();
      });
    });
  }

  void schedulePing() {
    pingTimer_.expires_at(nextPing_);
    auto self = this->shared_from_this();
    pingTimer_.async_wait([self](const error_code& ec) {
      if (ec || self->phase_ != Phase::Established) return;
      auto now = std::chrono::steady_clock::now();
      self->nextPing_ += self->host_.opts->pingInterval;
      if (self->nextPing_ <= now) self->nextPing_ = now + self->host_.opts->pingInterval;
      if (!self->pingQueued_) {
        self->pingQueued_ = true;
        self->queue_.push_back(Item{{}, {}, true});
        self->pump();
      }
      self->schedulePing();
    });
  }

  // Writes the queue's front, one message at a time. A ping's deadline runs
  // from when it reaches the wire, not while it waits behind data.
  void pump() {
    if (writing_ || queue_.empty() || phase_ == Phase::Ended) return;
    writing_ = true;
    auto self = this->shared_from_this();
    if (queue_.front().ping) {
      pingDeadline_.expires_after(host_.opts->pingWriteTimeout);
      pingDeadline_.async_wait([self](const error_code& ec) {
        if (!ec && self->writing_ && !self->queue_.empty() && self->queue_.front().ping)
          self->closeNow("keep-alive ping: i/o timeout");
      });
      ws_->async_ping({}, [self](const error_code& ec) {
        self->pingDeadline_.cancel();
        self->writing_ = false;
        self->pingQueued_ = false;
        if (!self->queue_.empty()) self->queue_.pop_front();
        if (ec) {
          if (self->phase_ != Phase::Ended) self->closeNow("keep-alive ping: " + self->errorText(ec));
          return;
        }
        self->pump();
      });
      return;
    }
    ws_->async_write(net::buffer(queue_.front().message), [self](const error_code& ec, std::size_t) {
      self->writing_ = false;
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (item.done) item.done(ec ? self->errorText(ec) : std::string());
      self->pump();
    });
  }

  void read() {
    auto self = this->shared_from_this();
    ws_->async_read(buf_, [self](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    if (ec || closed_) {
      std::optional<CloseInfo> close;
      std::string text = errorText(ec, &close);
      return end({text, close});
    }
    std::string err;
    auto f = decode(message(), &err);
    buf_.consume(buf_.size());
    if (buf_.capacity() > kKeepBuffer) buf_.shrink_to_fit();
    if (!f) return end({err, std::nullopt});
    if (f->T == "err") {
      auto& table = link_->table();
      if (auto it = table.find(f->ID); it != table.end()) it->second->abort();
    } else if (f->T == "req") {
      host_.incReq();
      handleReq(link_, std::move(*f));
    }
    if (closed_) return end({closeCause_, std::nullopt});
    read();
  }

  std::string_view message() const {
    auto data = buf_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void end(EndReason reason) {
    if (phase_ == Phase::Ended) return;
    phase_ = Phase::Ended;
    if (link_) {
      // Copies: an abort may make its relay change the table.
      std::vector<std::shared_ptr<InflightReq>> inflight;
      for (auto& [id, req] : link_->table()) inflight.push_back(req);
      for (auto& req : inflight) req->abort();
      link_->markEnded();
    }
    pingTimer_.cancel();
    pingDeadline_.cancel();
    reportTimer_.cancel();
    if (!closed_) {
      closed_ = true;
      closeCause_ = kClosedText;
    }
    resolver_.cancel();
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    // Writes still waiting learn that they will not happen.
    std::deque<Item> waiting;
    if (writing_ && !queue_.empty()) {
      waiting.swap(queue_);
      queue_.push_back(std::move(waiting.front()));
      waiting.pop_front();
    } else {
      waiting.swap(queue_);
    }
    for (auto& item : waiting)
      if (item.done) net::post(io_, [done = std::move(item.done)] { done(kClosedText); });
    net::post(io_, [done = std::move(done_), reason = std::move(reason)]() mutable { done(std::move(reason)); });
  }

  static constexpr std::size_t kKeepBuffer = 1 << 20;

  SessionHost host_;
  Target target_;
  std::function<void(EndReason)> done_;
  net::io_context& io_;
  std::optional<ssl::context> tls_;
  tcp::resolver resolver_;
  std::unique_ptr<WS> ws_;
  net::steady_timer deadline_;  // handshake, then welcome
  net::steady_timer pingTimer_;
  net::steady_timer pingDeadline_;
  net::steady_timer reportTimer_;
  std::chrono::steady_clock::time_point nextPing_, nextReport_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  std::string helloText_;
  std::shared_ptr<LinkImpl> link_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool pingQueued_ = false;
  Phase phase_ = Phase::Idle;
  bool closed_ = false;  // we closed the socket; closeCause_ says why
  std::string closeCause_;
};

}  // namespace

std::shared_ptr<Connection> runOnce(SessionHost host, std::function<void(EndReason)> done) {
  std::string err;
  auto target = parseTarget(tunnelUrl(host.cfg->Server), &err);
  if (!target) {
    host.core->post([done = std::move(done), err] { done({"dial: " + err, std::nullopt}); });
    return std::make_shared<NoConnection>();
  }
  if (target->secure) {
    auto c = std::make_shared<Conn<TlsWs>>(std::move(host), std::move(*target), std::move(done));
    c->start();
    return c;
  }
  auto c = std::make_shared<Conn<PlainWs>>(std::move(host), std::move(*target), std::move(done));
  c->start();
  return c;
}

}  // namespace orvane::tunnel
