// The tunnel connection: dial, greet, relay, keep alive, end. This is the
// one file that instantiates Beast. Everything here runs on the agent's
// thread (an io_context); the only way in from other threads is through
// Core, which posts onto that thread.
//
// Longer than most files here: the connection's steps are one story, read
// top to bottom as on… members, and splitting it would scatter the phases
// and their time-outs.
#include "agent/tunnel/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <climits>

#include "agent/tunnel/frame.h"
#include "agent/tunnel/keep_alive.h"
#include "agent/tunnel/link.h"
#include "agent/tunnel/message_buffer.h"
#include "agent/tunnel/model_report.h"
#include "agent/tunnel/relay.h"
#include "agent/tunnel/target.h"
#include "agent/tunnel/tls_client.h"
#include "agent/tunnel/write_queue.h"
#include "common/log.h"
#include "orvane/settings.h"

namespace orvane::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

// Far above any real request (a 200 MiB body is 267 MiB of base64), far
// below what a forged frame header could make the reader allocate.
constexpr std::uint64_t kMaxMessage = 512ull << 20;
// A read buffer grown past this by one large message is given back.
constexpr std::size_t kKeepBuffer = 1 << 20;
constexpr int kSilentPeriods = KeepAlive::kSilentPeriods;

const char* kClosedText = "use of closed connection";
// What a write is answered with once the connection has ended.
const error_code kClosed = net::error::not_connected;

// The connection as its relays and model reports reach it. It outlives the
// connection (relays hold it); once the connection is gone every write
// fails at once.
class LinkImpl final : public Link {
 public:
  LinkImpl(std::shared_ptr<Core> core, std::weak_ptr<WriteQueue> writes)
      : core_(std::move(core)), writes_(std::move(writes)) {}

  void send(std::string message, Done done) override {
    if (auto w = writes_.lock(); w && !ended_) return w->push(WriteQueue::Item::ofText(std::move(message), std::move(done)));
    if (done) core_->post([d = std::move(done)] { d(kClosed); });
  }

  void sendView(std::string_view message, std::shared_ptr<Writer> writer) override {
    if (auto w = writes_.lock(); w && !ended_) return w->push(WriteQueue::Item::ofView(message, std::move(writer)));
    core_->post([writer = std::move(writer)] { writer->written(kClosed); });
  }

  void post(std::function<void()> fn) override { core_->post(std::move(fn)); }

  InflightTable& table() override { return table_; }

  std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) override {
    auto t = std::make_shared<net::steady_timer>(core_->io(), after);
    t->async_wait([t, fn = std::move(fn)](const error_code& ec) {
      if (!ec) fn();
    });
    return [w = std::weak_ptr<net::steady_timer>(t)] {
      if (auto t = w.lock()) t->cancel();
    };
  }

  void markEnded() { ended_ = true; }

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<WriteQueue> writes_;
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
class Conn final : public Connection, public WriteQueue::Wire, public std::enable_shared_from_this<Conn<WS>> {
  static constexpr bool kTls = std::is_same_v<WS, TlsWs>;

 public:
  Conn(SessionHost host, Target target, std::function<void(EndReason)> done)
      : host_(std::move(host)),
        opts_(host_.opts),
        target_(std::move(target)),
        done_(std::move(done)),
        io_(host_.core->io()),
        resolver_(io_),
        deadline_(io_),
        pingTimer_(io_),
        pingDeadline_(io_),
        watchTimer_(io_),
        reportTimer_(io_),
        keepAlive_({opts_.pingInterval, opts_.pingWriteTimeout, kMaxMessage}) {
    if constexpr (kTls) {
      ws_ = std::make_unique<WS>(io_, host_.core->tls().context());
    } else {
      ws_ = std::make_unique<WS>(io_);
    }
  }

  // Step 1: dial, within the handshake time-out (which covers resolving,
  // connecting, TLS and the upgrade).
  void start() {
    auto self = this->shared_from_this();
    writes_ = std::make_shared<WriteQueue>(*this, io_);
    phase_ = Phase::Dial;
    deadline_.expires_after(opts_.handshakeTimeout);
    deadline_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ == Phase::Dial)
        self->abortWith("i/o timeout (no handshake within " + durationText(self->opts_.handshakeTimeout) + ")",
                        timedOut(EndStep::Dial));
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [self](const error_code& ec, tcp::resolver::results_type results) {
                              self->onResolve(ec, std::move(results));
                            });
  }

  void closeNow(std::string cause) override {
    if (phase_ == Phase::Ended) return;
    abortWith(std::move(cause));
  }

 private:
  enum class Phase { Idle, Dial, Hello, Welcome, Established, Ended };

  void onResolve(const error_code& ec, tcp::resolver::results_type results) {
    if (ec) return end({"dial: " + errorText(ec), std::nullopt, why(EndStep::Dial, ec)});
    auto self = this->shared_from_this();
    beast::get_lowest_layer(*ws_).async_connect(results, [self](const error_code& ec, const tcp::endpoint&) {
      self->onConnect(ec);
    });
  }

  void onConnect(const error_code& ec) {
    if (ec) {
      if (closed_) return end({"dial: " + errorText(ec), std::nullopt, why(EndStep::Dial, ec)});
      return end({"dial: connect " + target_.hostHeader + ": " + ec.message(), std::nullopt, why(EndStep::Dial, ec)});
    }
    tuneSocket();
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
      host_.core->tls().prepare(ssl, target_.host + ":" + target_.port);
      auto self = this->shared_from_this();
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        [self](const error_code& ec) { self->onTlsHandshake(ec); });
    } else {
      upgrade();
    }
  }

  // No delay for small frames; and a path that dies silently is noticed by
  // the kernel too: keep-alive probes, and unacknowledged data gives up
  // after the same silence the read side tolerates.
  void tuneSocket() {
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(net::socket_base::keep_alive(true), ignored);
    int fd = sock.native_handle();
    auto period = opts_.pingInterval;
    int idle = std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count()));
    int count = kSilentPeriods;
    unsigned userTimeout = static_cast<unsigned>((period * kSilentPeriods).count());
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  }

  void onTlsHandshake(const error_code& ec) {
    if (ec) {
      std::string text = errorText(ec);
      Offline tls = why(EndStep::Tls, ec);
      long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
      if (!closed_ && verify != X509_V_OK) {
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        tls.cause = Cause::Other;
        tls.causeText = X509_verify_cert_error_string(verify);
      }
      return end({"dial: tls: " + text, std::nullopt, tls});
    }
    upgrade();
  }

  void upgrade() {
    ws_->set_option(websocket::stream_base::decorator([token = host_.opts.agentToken](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::user_agent, std::string("orvane/") + settings::kAgentVersion);
    }));
    ws_->auto_fragment(false);
    // Masking happens in this buffer; at the default 4 KiB a body chunk frame
    // left in about ten separate socket writes.
    ws_->write_buffer_bytes(64 * 1024);
    ws_->read_message_max(kMaxMessage);
    // Anything the platform sends, control frames included, shows the path is alive.
    ws_->control_callback([this](websocket::frame_type, beast::string_view) { keepAlive_.heard(Clock::now()); });
    auto self = this->shared_from_this();
    ws_->async_handshake(res_, target_.hostHeader, target_.path,
                         [self](const error_code& ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(const error_code& ec) {
    if (ec) {
      if (ec == websocket::error::upgrade_declined && !closed_) {
        Offline declined = offlineAt(EndStep::Handshake);
        declined.httpStatus = static_cast<int>(res_.result_int());
        return end({"dial: bad handshake: HTTP " + std::to_string(res_.result_int()) + " " +
                        std::string(res_.reason()),
                    std::nullopt, declined});
      }
      return end({"dial: " + errorText(ec), std::nullopt, why(EndStep::Handshake, ec)});
    }
    res_ = {};
    hello();
  }

  // Step 2: "hello", written directly: no other writer exists yet.
  void hello() {
    if (closed_) return end({"dial: " + closeCause_, std::nullopt, why(EndStep::Dial, {})});
    phase_ = Phase::Hello;
    deadline_.cancel();
    Frame f;
    f.T = "hello";
    f.Version = settings::kAgentVersion;
    f.Hostname = osHostname();
    helloText_ = encode(f);
    ws_->text(true);  // every message the agent sends is text: set once per connection
    auto self = this->shared_from_this();
    ws_->async_write(net::buffer(helloText_), [self](const error_code& ec, std::size_t) { self->onHello(ec); });
  }

  // Step 3: the welcome, within its own time-out.
  void onHello(const error_code& ec) {
    if (ec) return end({"hello: " + errorText(ec), std::nullopt, why(EndStep::Hello, ec)});
    if (closed_) return end({"hello: " + closeCause_, std::nullopt, why(EndStep::Hello, {})});
    phase_ = Phase::Welcome;
    auto self = this->shared_from_this();
    deadline_.expires_after(opts_.welcomeTimeout);
    deadline_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ == Phase::Welcome)
        self->abortWith("i/o timeout (no welcome within " + durationText(self->opts_.welcomeTimeout) + ")",
                        timedOut(EndStep::Welcome));
    });
    ws_->async_read(buf_, [self](const error_code& ec, std::size_t) { self->onWelcome(ec); });
  }

  void onWelcome(const error_code& ec) {
    deadline_.cancel();  // step 4: no read deadline from here on
    if (ec || closed_) {
      std::optional<CloseInfo> close;
      std::string text = errorText(ec, &close);
      return end({"welcome: " + text, close, endedWhy(EndStep::Welcome, ec, close)});
    }
    auto f = decode(message());
    releaseMessage();
    if (!f) return end({"welcome: " + f.error(), std::nullopt, failedAt(EndStep::Welcome, f.error())});
    if (f->T != "welcome")
      return end({"expected welcome, got " + f->T, std::nullopt, facts(EndStep::NotWelcome, f->T)});

    host_.setStatus(true, "在线");  // step 5
    if (auto* m = metrics()) m->online = true;
    link_ = std::make_shared<LinkImpl>(host_.core, writes_);
    if (closed_) return end({closeCause_, std::nullopt, why(EndStep::Lost, {})});  // stopped from the status callback
    established();
  }

  // Steps 7 to 11: the read loop, the keep-alive and the reports run side
  // by side. The first report does not hold up the read loop: a provider
  // that never answers must not leave the tunnel unread and unpinged.
  void established() {
    phase_ = Phase::Established;
    keepAlive(keepAlive_.start(Clock::now()));
    read();
    report(/*first=*/true);
  }

  void report(bool first) {
    std::weak_ptr<Conn> weak = this->shared_from_this();
    reportModels(link_, *host_.core->env(), [weak, first](Result<void> reported) {
      auto self = weak.lock();
      if (!self || self->phase_ != Phase::Established) return;
      self->onReported(first, reported);
    });
  }

  void onReported(bool first, const Result<void>& reported) {
    if (!reported) {
      if (auto* m = metrics()) m->modelReportFailures++;
      if (first) log::agent("models report: " + reported.error());
    }
    // Hourly, counted from the end of the first report.
    auto now = Clock::now();
    nextReport_ = first ? now + opts_.reportInterval : nextReport_ + opts_.reportInterval;
    if (nextReport_ <= now) nextReport_ = now + opts_.reportInterval;
    reportTimer_.expires_at(nextReport_);
    auto self = this->shared_from_this();
    reportTimer_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ == Phase::Established) self->report(/*first=*/false);
    });
  }

  // ---- keep-alive: KeepAlive decides, this carries its steps out ----

  void keepAlive(const KeepAlive::Step& step) {
    if (!step.close.empty()) return abortWith(step.close, timedOut(EndStep::Silent));
    if (step.ping) writes_->push(WriteQueue::Item::ofPing());
    auto self = this->shared_from_this();
    if (step.watchAt) {
      watchTimer_.expires_at(*step.watchAt);
      watchTimer_.async_wait([self](const error_code& ec) {
        if (!ec && self->phase_ == Phase::Established) self->keepAlive(self->keepAlive_.onWatch(Clock::now()));
      });
    }
    if (step.tickAt) {
      pingTimer_.expires_at(*step.tickAt);
      pingTimer_.async_wait([self](const error_code& ec) {
        if (!ec && self->phase_ == Phase::Established)
          self->keepAlive(self->keepAlive_.onTick(Clock::now(), self->ws_->is_open()));
      });
    }
  }

  // ---- writes: WriteQueue::Wire ----

  void writeText(std::string_view text) override {
    auto self = this->shared_from_this();
    ws_->async_write(net::buffer(text.data(), text.size()),
                     [self](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const error_code& ec) { writes_->written(ec); }

  // A ping's deadline runs from when it reaches the wire, not while it
  // waits behind data.
  void writePing() override {
    auto self = this->shared_from_this();
    pingDeadline_.expires_after(opts_.pingWriteTimeout);
    pingDeadline_.async_wait([self](const error_code& ec) {
      if (!ec && self->phase_ != Phase::Ended) self->abortWith("keep-alive ping: i/o timeout", timedOut(EndStep::Silent));
    });
    ws_->async_ping({}, [self](const error_code& ec) { self->onPinged(ec); });
  }

  void onPinged(const error_code& ec) {
    pingDeadline_.cancel();
    keepAlive_.pingWritten();
    if (ec && phase_ != Phase::Ended) abortWith("keep-alive ping: " + errorText(ec), why(EndStep::Silent, ec));
    writes_->written(ec);
  }

  // ---- the read loop ----

  void read() {
    auto self = this->shared_from_this();
    ws_->async_read(buf_, [self](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    if (ec || closed_) {
      std::optional<CloseInfo> close;
      std::string text = errorText(ec, &close);
      return end({text, close, endedWhy(EndStep::Lost, ec, close)});
    }
    keepAlive_.heard(Clock::now());
    auto got = decodeReceived(message());
    releaseMessage();
    if (!got) return end({got.error(), std::nullopt, failedAt(EndStep::Lost, got.error())});
    Frame& f = got->frame;
    if (f.T == "err") {
      auto& table = link_->table();
      if (auto it = table.find(f.ID); it != table.end()) it->second->abort();
    } else if (f.T == "req") {
      host_.incReq();
      handleReq(link_, host_.core->env(), std::move(f), std::move(got->body));
    }
    if (closed_) return end({closeCause_, std::nullopt, why(EndStep::Lost, {})});
    read();
  }

  std::string_view message() const { return buf_.view(); }

  void releaseMessage() { buf_.release(); }

  // ---- the end ----

  // Closes the socket; the operation in progress then fails and its handler
  // ends the connection with `cause`.
  void abortWith(std::string cause, Offline why = {}) {
    if (!closed_) {
      closed_ = true;
      closeCause_ = std::move(cause);
      abortWhy_ = std::move(why);
    }
    resolver_.cancel();
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Step 12: cancel what is in flight, stop the background work, close.
  void end(EndReason reason) {
    if (phase_ == Phase::Ended) return;
    phase_ = Phase::Ended;
    if (auto* m = metrics()) m->online = false;
    if (link_) {
      // Copies: an abort may make its relay change the table.
      std::vector<std::shared_ptr<InflightReq>> inflight;
      for (auto& [id, req] : link_->table()) inflight.push_back(req);
      for (auto& req : inflight) req->abort();
      link_->markEnded();
    }
    pingTimer_.cancel();
    pingDeadline_.cancel();
    watchTimer_.cancel();
    reportTimer_.cancel();
    if (!closed_) {
      closed_ = true;
      closeCause_ = kClosedText;
    }
    resolver_.cancel();
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    writes_->fail(kClosed);
    net::post(io_, [done = std::move(done_), reason = std::move(reason)]() mutable { done(std::move(reason)); });
  }

  // Why the connection ended in `step`, as a value: what this connection
  // decided when it closed itself, else the failure `ec`.
  Offline why(EndStep step, const error_code& ec) const {
    if (closed_ && abortWhy_.step != EndStep::None) return abortWhy_;
    return offlineAt(step, ec);
  }
  Offline endedWhy(EndStep step, const error_code& ec, const std::optional<CloseInfo>& close) const {
    if (!close) return why(step, ec);
    Offline closed = facts(EndStep::ClosedByPlatform, close->reason);
    closed.closeCode = close->code;
    return closed;
  }
  static Offline timedOut(EndStep step) {
    Offline o = offlineAt(step);
    o.cause = Cause::TimedOut;
    return o;
  }
  // The step with a text of the platform's (a frame's kind, a close reason).
  static Offline facts(EndStep step, std::string text) {
    Offline o = offlineAt(step);
    o.text = std::move(text);
    return o;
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

  Metrics* metrics() const { return host_.core->env()->metrics.get(); }

  SessionHost host_;
  const SessionOptions& opts_;
  Target target_;
  std::function<void(EndReason)> done_;
  net::io_context& io_;
  tcp::resolver resolver_;
  std::unique_ptr<WS> ws_;
  net::steady_timer deadline_;  // handshake, then welcome
  net::steady_timer pingTimer_;
  net::steady_timer pingDeadline_;
  net::steady_timer watchTimer_;  // the keep-alive's silence limit or close answer
  net::steady_timer reportTimer_;
  KeepAlive keepAlive_;
  Clock::time_point nextReport_;
  websocket::response_type res_;
  MessageBuffer buf_{kKeepBuffer};
  std::string helloText_;
  std::shared_ptr<WriteQueue> writes_;
  std::shared_ptr<LinkImpl> link_;
  Phase phase_ = Phase::Idle;
  bool closed_ = false;  // we closed the socket; closeCause_ says why
  Offline abortWhy_;     // and why, as a value, when this connection decided it
  std::string closeCause_;
};

}  // namespace

std::shared_ptr<Connection> runOnce(SessionHost host, std::function<void(EndReason)> done) {
  auto target = parseTarget(tunnelUrl(host.opts.server));
  if (!target) {
    host.core->post([done = std::move(done), err = target.error()] {
      done({"dial: " + err, std::nullopt, failedAt(EndStep::Dial, err)});
    });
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
