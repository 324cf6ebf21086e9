#include "headless/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "page/call_router.h"

namespace orvane::headless {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::string> decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) return std::nullopt;
    char c = static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

namespace {
class Session;
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : opts(std::move(o)), pool(opts.workers), slowPool(std::max<std::size_t>(opts.slowWorkers, 1)) {}

  HttpServerOptions opts;
  // Declared before the loop: sessions still in it at destruction count down.
  std::atomic<std::size_t> connections{0};
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  net::thread_pool pool;
  net::thread_pool slowPool;
  std::thread ioThread;
  bool stopped = false;  // stop() has begun (caller's thread)

  // I/O thread only.
  bool stopping = false;
  std::vector<std::weak_ptr<Session>> sessions;  // in the order accepted

  // Handlers running on the pool, for stop()'s wait.
  std::mutex busyMu;
  std::condition_variable busyCv;
  std::size_t busy = 0;

  void accept();
  void admit(tcp::socket socket);
  void closeAll();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() { --server_.connections; }

  void start() { readHead(); }

  // Has not sent a complete request (it waits for a head or a body, or
  // lingers after a refusal): nothing of the user's is lost when this
  // connection is closed to make room. I/O thread.
  bool waiting() const { return waiting_; }
  // When the current request began: accepted, or the previous answer sent.
  std::chrono::steady_clock::time_point waitingSince() const { return waitingSince_; }

  // Ends the connection at once; pending reads and writes fail. I/O thread.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  const HttpServerOptions& opts() const { return server_.opts; }

  // Phase 1: the head, within the head time limit and the head limit.
  void readHead() {
    waiting_ = true;
    waitingSince_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().headLimit));
    // The body's limit is set once the head passed the check, so that a
    // request nobody may make is refused as such whatever length it claims.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head's one deadline, from acceptance or the previous answer.
    stream_.expires_after(opts().headTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec) return close();
    const auto& req = parser_->get();
    // Two Host headers could name two different sites to two readers.
    if (req.count(http::field::host) > 1) return refuse(400);
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    auto path = decodePath(target.substr(0, q));
    if (!path) return refuse(400);
    path_ = std::move(*path);
    if (opts().check) {
      RequestHead head;
      head.method = std::string(req.method_string());
      head.path = path_;
      head.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
      head.host = std::string(req[http::field::host]);
      head.origin = std::string(req[http::field::origin]);
      head.cookie = joinedCookies(req);
      head.fetchSite = std::string(req["Sec-Fetch-Site"]);
      head.contentType = std::string(req[http::field::content_type]);
      head.sessionSecret = std::string(req["X-Orvane-Session"]);
      if (auto refusal = opts().check(head)) return send(std::move(*refusal), true);
    }
    if (auto length = parser_->content_length(); length && *length > opts().bodyLimit) return refuse(413);
    // A server that takes no body does not wait for one that may never come.
    if (opts().bodyLimit == 0 && parser_->chunked()) return refuse(413);
    parser_->body_limit(opts().bodyLimit);
    readBody();
  }

  // Phase 2: the body, within the body's deadline and the body limit.
  void readBody() {
    // The body's one deadline, from the head's end: a body trickled in or
    // never sent holds the connection no longer than this.
    stream_.expires_after(opts().bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return close();
    waiting_ = false;
    stream_.expires_never();  // the handler may take its time; nothing is read meanwhile
    auto req = parser_->release();
    app::LocalRequest local;
    local.method = std::string(req.method_string());
    local.path = std::move(path_);
    for (const auto& field : req) local.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    local.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    handle(std::move(local), keepAlive, head);
  }

  // Phase 3: the answer, computed on a worker and written on the I/O thread.
  void handle(app::LocalRequest req, bool keepAlive, bool head) {
    {
      std::lock_guard<std::mutex> lock(server_.busyMu);
      ++server_.busy;
    }
    auto& pool = opts().isSlow && opts().isSlow(req.path) ? server_.slowPool : server_.pool;
    net::post(pool, [self = shared_from_this(), req = std::move(req), keepAlive, head]() mutable {
      app::LocalResponse resp = page::answerGuarded(self->opts().handler, req);
      std::optional<std::size_t> headLength;
      if (head) {
        headLength = resp.body.size();
        resp.body.clear();
      }
      net::post(self->stream_.get_executor(), [self, resp = std::move(resp), keepAlive, headLength]() mutable {
        self->send(std::move(resp), !keepAlive, headLength);
      });
      std::lock_guard<std::mutex> lock(self->server_.busyMu);
      --self->server_.busy;
      self->server_.busyCv.notify_all();
    });
  }

  void refuse(unsigned status) {
    app::LocalResponse r;
    r.status = static_cast<int>(status);
    send(std::move(r), true);
  }

  // `headLength`: the answer is to a HEAD request, and this is the length
  // of the body it stands for.
  void send(app::LocalResponse resp, bool closeAfter, std::optional<std::size_t> headLength = std::nullopt) {
    if (server_.stopping) return close();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    for (auto& [name, value] : resp.headers) res->insert(name, value);
    res->body() = std::move(resp.body);
    res->keep_alive(!closeAfter);
    res->prepare_payload();
    if (headLength) res->content_length(*headLength);
    waiting_ = false;
    stream_.expires_after(opts().writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, closeAfter](beast::error_code ec, std::size_t) {
      self->onWritten(ec, closeAfter);
    });
  }

  void onWritten(beast::error_code ec, bool closeAfter) {
    if (ec || server_.stopping) return close();
    if (closeAfter) return linger();
    readHead();
  }

  // After an answer given before the request was read whole: stop sending,
  // and take in (a bounded amount of) what the client is still sending, so
  // that closing does not reset the connection before the client read the
  // answer.
  void linger() {
    waiting_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes || self->server_.stopping) return self->close();
      self->drain();
    });
  }

  static std::string joinedCookies(const http::request<http::string_body>& req) {
    std::string all;
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
      if (!all.empty()) all += "; ";
      all += std::string(it->value());
    }
    return all;
  }

  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr std::size_t kLingerBytes = 4 << 20;

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, 8192> discard_{};
  std::size_t drained_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string path_;  // the decoded path of the request being read
  bool waiting_ = true;
  std::chrono::steady_clock::time_point waitingSince_ = std::chrono::steady_clock::now();
  HttpServer::Impl& server_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  if (connections.load() >= opts.maxConnections) {
    // Make room by closing the connection that has waited longest without
    // sending a complete request, so that connections held open in any
    // phase of a request (no head, a head and no body) cannot keep the user
    // or a scraper out.
    std::shared_ptr<Session> oldest;
    for (auto& w : sessions) {
      auto s = w.lock();
      if (s && s->waiting() && (!oldest || s->waitingSince() < oldest->waitingSince())) oldest = s;
    }
    if (!oldest) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    oldest->close();
    std::erase_if(sessions, [&](const std::weak_ptr<Session>& w) { return w.lock() == oldest; });
  }
  ++connections;
  auto session = std::make_shared<Session>(std::move(socket), *this);
  sessions.push_back(session);
  session->start();
}

void HttpServer::Impl::closeAll() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (auto& w : sessions) {
    if (auto session = w.lock()) session->close();
  }
  sessions.clear();
}

namespace {

int systemErrno(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

}  // namespace

Started<HttpServer> HttpServer::start(const ListenAddress& at, HttpServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  beast::error_code ec;
  auto address = net::ip::make_address(at.ip, ec);
  if (ec) return ListenFailure{ListenFailure::Kind::BadAddress, at.ip, ec.message()};
  tcp::endpoint endpoint(address, at.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{ListenFailure::Kind::CannotListen, at.hostPort(), ec.message(), systemErrno(ec)};
  impl->accept();
  impl->ioThread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds::max()); }

unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpServer::stop(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (!s.stopped) {
    s.stopped = true;
    net::post(s.io, [&s] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
    });
  }
  {
    std::unique_lock<std::mutex> lock(s.busyMu);
    auto idle = [&] { return s.busy == 0; };
    if (grace == std::chrono::milliseconds::max()) {
      s.busyCv.wait(lock, idle);
    } else if (!s.busyCv.wait_for(lock, grace, idle)) {
      return false;
    }
  }
  // The answers of the handlers that ran meanwhile (the one that asked to
  // quit, say) were handed to the loop first and go out before this.
  net::post(s.io, [&s] { s.closeAll(); });
  s.work.reset();
  if (s.ioThread.joinable()) s.ioThread.join();
  s.pool.join();
  s.slowPool.join();
  return true;
}

}  // namespace orvane::headless
