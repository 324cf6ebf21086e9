// The provider client. Longer than most files here: the request building
// and the event-loop plumbing of libcurl's multi interface (sockets, timers,
// pause and cancel from inside callbacks) share the transfer's state, and
// read best together.
#include "agent/tunnel/upstream_client.h"

#include "common/ascii.h"

#include <curl/curl.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace orvane::tunnel {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kSymbols.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isSafeHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string checkRequestHead(std::string_view method, const HeaderList& headers) {
  if (!isHttpToken(method)) return "invalid method " + quoteForMessage(method);
  for (const auto& [name, value] : headers) {
    if (!isHttpToken(name)) return "invalid header field name " + quoteForMessage(name);
    if (!isSafeHeaderValue(value)) return "invalid header field value for " + quoteForMessage(name);
  }
  return {};
}

std::string quoteForMessage(std::string_view s) {
  std::string out = "\"";
  std::size_t n = 0;
  for (unsigned char c : s) {
    if (n++ == 64) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

namespace {

namespace net = boost::asio;
using boost::system::error_code;

struct Shard;

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<Shard> shard;  // whose multi handle runs it
  bool cancelled = false;  // the sink hears nothing more
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  std::shared_ptr<UpstreamSink> sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList lines;     // the head being read
  bool headDone = false;
  bool paused = false;  // onData refused bytes that curl holds for us
  bool ended = false;   // curl is done, but held bytes are still to be delivered
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using ascii::equalsIgnoreCase;
constexpr auto trim = ascii::trimSpace;

void emitHead(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->headDone = true;
  HeaderList lines = std::move(t->lines);
  t->lines.clear();
  // The sink may cancel from inside its callback: keep it alive meanwhile.
  std::shared_ptr<UpstreamSink> sink = t->sink;
  if (sink) sink->onHead(static_cast<int>(status), std::move(lines));
}

std::size_t onHeaderLine(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->headDone || t->cancelled) return len;  // trailers
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a status line starts a new head
    t->lines.clear();
    return len;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      emitHead(t);
    } else {
      t->lines.clear();  // interim 1xx head
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->lines.empty()) {  // folded continuation
    t->lines.back().second += ' ';
    t->lines.back().second += trim(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->lines.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->cancelled) return 0;  // ends the transfer; nobody listens any more
  if (!t->headDone) emitHead(t);
  if (t->cancelled) return 0;
  if (len == 0) return 0;
  if (len > UpstreamClient::kReadSize) return 0;  // never happens: curl's writes are smaller
  std::shared_ptr<UpstreamSink> sink = t->sink;
  if (!sink->onData(p, len)) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return len;
}

std::string errorText(const Transfer& t, CURLcode rc) {
  if (t.errbuf[0] != '\0') {
    std::string s(t.errbuf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  return curl_easy_strerror(rc);
}

void setMethodAndBody(CURL* e, const std::string& method, Transfer& t, bool hasBody) {
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  bool sendsLength = hasBody || method == "POST" || method == "PUT" || method == "PATCH";
  if (!sendsLength) {
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return;
  }
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
}

}  // namespace

namespace {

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
  bool connection;  // opened through onOpen: closed through onClose
  Shard* shard = nullptr;  // valid while not gone
  int want = 0;  // CURL_POLL_IN / _OUT bits; 0: registered, but nobody asks
  bool reading = false, writing = false;
  bool gone = false;
};

// One libcurl multi handle and its connection cache. Debian's libcurl walks
// all of a host's connections in the cache for every new transfer and every
// finished one; with thousands of concurrent HTTP/1.1 transfers those walks
// took most of the agent's CPU. Transfers beyond kShardTransfers go to a
// further handle, so each walk stays short.
struct Shard : std::enable_shared_from_this<Shard> {
  Shard(net::io_context& io, UpstreamClient::Impl* owner) : timer(io), owner(owner) {}
  CURLM* multi = nullptr;
  net::steady_timer timer;  // libcurl's own time-outs
  UpstreamClient::Impl* owner;
  bool turnQueued = false;  // a zero time-out waits for the loop's next turn
  std::size_t active = 0;   // transfers it runs
};

}  // namespace

struct UpstreamClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io, std::chrono::milliseconds idleRelease)
      : io(io), idleTimer(io), idleRelease(idleRelease) {}

  net::io_context& io;
  // TLS sessions and name lookups shared by every transfer: a new
  // connection to the provider resumes instead of a full handshake.
  CURLSH* share = nullptr;
  std::vector<std::shared_ptr<Shard>> shards;  // the first always open
  net::steady_timer idleTimer;  // releases idle connections after a quiet spell
  const std::chrono::milliseconds idleRelease;
  bool idleArmed = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::uint64_t nextId = 1;
  int inCurl = 0;  // > 0 while libcurl may call back into a sink
  bool closed = false;

  void openMulti();
  void closeMulti();
  std::shared_ptr<Shard> openShard(long maxIdle);
  std::shared_ptr<Shard> pickShard();
  void act(Shard& shard, curl_socket_t s, int events);
  void collect(Shard& shard);
  void retire(std::uint64_t id);
  void arm(const std::shared_ptr<Watch>& w);
  void resume(std::uint64_t id);
  void drop(std::uint64_t id);
  void finish(Transfer* t);
  void becameIdle();

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int onTimer(CURLM*, long ms, void* userp);
  static curl_socket_t onOpen(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static int onClose(void* userp, curl_socket_t s);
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

void UpstreamClient::Impl::openMulti() { shards.push_back(openShard(kMaxIdleConnections)); }

std::shared_ptr<Shard> UpstreamClient::Impl::openShard(long maxIdle) {
  auto shard = std::make_shared<Shard>(io, this);
  CURLM* multi = shard->multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // A burst must not leave thousands of idle connections behind.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdle);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, shard.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, shard.get());
  return shard;
}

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

// Only with no transfer left: closes every pooled connection.
void UpstreamClient::Impl::closeMulti() {
  for (auto& [fd, w] : watches) {
    w->gone = true;
    if (w->sd.is_open()) w->sd.release();
  }
  watches.clear();
  for (auto& shard : shards) {
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(shard->multi);
    shard->multi = nullptr;
    shard->timer.cancel();
  }
  shards.clear();
}

int UpstreamClient::Impl::onTimer(CURLM*, long ms, void* userp) {
  auto* shard = static_cast<Shard*>(userp);
  Impl* self = shard->owner;
  if (ms < 0) {
    shard->timer.cancel();
    return 0;
  }
  // Weak: a handle closed meanwhile is never touched.
  std::weak_ptr<Shard> weakShard = shard->weak_from_this();
  if (ms == 0) {
    // "Now" comes with every un-pause: a turn of the loop, not a kernel
    // timer to re-arm. A stale armed timer or a second turn is harmless:
    // curl then finds nothing due.
    if (!shard->turnQueued) {
      shard->turnQueued = true;
      net::post(self->io, [weak = self->weak_from_this(), weakShard] {
        auto impl = weak.lock();
        auto shard = weakShard.lock();
        if (!impl || !shard) return;
        shard->turnQueued = false;
        impl->act(*shard, CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  shard->timer.expires_after(std::chrono::milliseconds(ms));
  std::weak_ptr<Impl> weak = self->weak_from_this();
  shard->timer.async_wait([weak, weakShard](const error_code& ec) {
    if (ec) return;
    auto impl = weak.lock();
    auto shard = weakShard.lock();
    if (impl && shard) impl->act(*shard, CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int UpstreamClient::Impl::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* shard = static_cast<Shard*>(userp);
  Impl* self = shard->owner;
  auto it = self->watches.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->watches.end()) return 0;
    if (it->second->connection) {
      // Stays registered until onClose; a wait still pending ends unheard.
      it->second->want = 0;
      return 0;
    }
    it->second->gone = true;
    // Deregisters from the reactor before curl closes the descriptor.
    it->second->sd.release();
    self->watches.erase(it);
    return 0;
  }
  if (it == self->watches.end()) {
    auto w = std::make_shared<Watch>(self->io, s, false);
    if (!w->sd.is_open()) return -1;
    it = self->watches.emplace(s, std::move(w)).first;
  }
  it->second->shard = shard;
  it->second->want = what;
  self->arm(it->second);
  return 0;
}

// Every connection's socket, registered with the reactor from the start.
// Called from inside libcurl (connect); the loop's thread.
curl_socket_t UpstreamClient::Impl::onOpen(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* self = static_cast<Impl*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (auto it = self->watches.find(fd); it != self->watches.end()) {
    // A stale entry for a number the kernel has handed out again: let go
    // of it before the new socket is registered, never after.
    it->second->gone = true;
    it->second->sd.release();
    self->watches.erase(it);
  }
  auto w = std::make_shared<Watch>(self->io, fd, true);
  if (!w->sd.is_open()) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  self->watches.emplace(fd, std::move(w));
  return fd;
}

// curl is done with a connection (also while its multi handle is cleaned
// up): the reactor lets go of it first, then it is closed. Pending waits end
// with an error and find their watch gone.
int UpstreamClient::Impl::onClose(void* userp, curl_socket_t s) {
  auto* self = static_cast<Impl*>(userp);
  auto it = self->watches.find(s);
  if (it == self->watches.end()) return ::close(s);
  std::shared_ptr<Watch> w = std::move(it->second);
  self->watches.erase(it);
  w->gone = true;
  error_code ec;
  w->sd.close(ec);
  return ec ? -1 : 0;
}

// Waits for each readiness curl asked for, one wait per direction. A wait
// started on a descriptor that is ready already completes at once, so bytes
// curl left unread are never stranded.
void UpstreamClient::Impl::arm(const std::shared_ptr<Watch>& w) {
  std::weak_ptr<Impl> weak = weak_from_this();
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(net::posix::stream_descriptor::wait_read, [weak, w](const error_code& ec) {
      w->reading = false;
      auto impl = weak.lock();
      if (ec || w->gone || !impl) return;
      if (w->want & CURL_POLL_IN) impl->act(*w->shard, w->fd, CURL_CSELECT_IN);
      if (!w->gone) impl->arm(w);
    });
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(net::posix::stream_descriptor::wait_write, [weak, w](const error_code& ec) {
      w->writing = false;
      auto impl = weak.lock();
      if (ec || w->gone || !impl) return;
      if (w->want & CURL_POLL_OUT) impl->act(*w->shard, w->fd, CURL_CSELECT_OUT);
      if (!w->gone) impl->arm(w);
    });
  }
}

void UpstreamClient::Impl::act(Shard& shard, curl_socket_t s, int events) {
  if (!shard.multi) return;
  int running = 0;
  ++inCurl;
  curl_multi_socket_action(shard.multi, s, events, &running);
  --inCurl;
  collect(shard);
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
  if (inCurl) {
    // Not from inside libcurl: once it has returned.
    net::post(io, [weak = weak_from_this(), id] {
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
  ++inCurl;
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
  --inCurl;
  if (t->ended && !t->paused && !t->cancelled) finish(t);
}

void UpstreamClient::Impl::drop(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer* t = it->second.get();
  t->cancelled = true;
  t->sink.reset();
  if (inCurl) {
    // Removing a handle from inside libcurl is not allowed; the transfer's
    // callbacks refuse everything until then.
    net::post(io, [weak = weak_from_this(), id] {
      if (auto impl = weak.lock()) impl->drop(id);
    });
    return;
  }
  if (!t->ended) curl_multi_remove_handle(t->shard->multi, t->easy);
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
  if (t->result == CURLE_OK && !t->headDone) emitHead(t);
  std::string err = t->result == CURLE_OK ? std::string() : errorText(*t, t->result);
  std::shared_ptr<UpstreamSink> sink = std::move(t->sink);
  retire(t->id);
  if (sink) sink->onDone(std::move(err));
}

// After a quiet spell the pooled connections go, and with them the memory a
// burst left behind; a single wait, armed only when the last transfer ends.
void UpstreamClient::Impl::becameIdle() {
  if (!transfers.empty() || idleArmed || closed) return;
  idleArmed = true;
  idleTimer.expires_after(idleRelease);
  idleTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->idleArmed = false;
    if (ec || !impl->transfers.empty() || impl->closed) return;
    impl->closeMulti();
    impl->openMulti();
    malloc_trim(0);
  });
}

UpstreamClient::UpstreamClient(net::io_context& io, std::chrono::milliseconds idleRelease)
    : impl_(std::make_shared<Impl>(io, idleRelease)) {
  globalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  impl_->openMulti();
}

UpstreamClient::~UpstreamClient() {
  Impl& impl = *impl_;
  impl.closed = true;
  for (auto& [id, t] : impl.transfers) {
    t->cancelled = true;
    if (!t->ended) curl_multi_remove_handle(t->shard->multi, t->easy);
  }
  impl.transfers.clear();
  impl.closeMulti();
  impl.idleTimer.cancel();
  curl_share_cleanup(impl.share);  // after every transfer that used it
  impl.share = nullptr;
}

std::size_t UpstreamClient::active() const { return impl_->transfers.size(); }

std::size_t UpstreamClient::paused() const {
  std::size_t n = 0;
  for (const auto& [id, t] : impl_->transfers) n += t->paused;
  return n;
}

std::shared_ptr<UpstreamCall> UpstreamClient::start(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink,
                                                    std::string* err) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (std::string why = checkRequestHead(method, req.headers); !why.empty()) {
    if (err) *err = std::move(why);
    return nullptr;
  }
  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    hasAccept = hasAccept || equalsIgnoreCase(name, "Accept");
    hasContentType = hasContentType || equalsIgnoreCase(name, "Content-Type");
  }
  bool secure = false;
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    secure = scheme && std::strcmp(scheme, "https") == 0;
    bool web = secure || (scheme && std::strcmp(scheme, "http") == 0);
    curl_free(scheme);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK || !web) {
      if (err) *err = std::string("invalid URL: ") + (rc != CURLUE_OK ? curl_url_strerror(rc) : "not an http(s) URL");
      return nullptr;
    }
  }
  if (impl_->closed || impl_->inCurl) {
    // Adding a transfer from inside libcurl's callbacks is not allowed.
    if (err) *err = impl_->closed ? "client closed" : "client busy";
    return nullptr;
  }

  auto t = std::make_unique<Transfer>();
  t->id = impl_->nextId++;
  t->sink = std::move(sink);
  bool hasBody = req.body.has_value();
  if (hasBody) t->body = std::move(*req.body);
  CURL* e = t->easy = curl_easy_init();
  if (!e) {
    if (err) *err = "out of memory";
    return nullptr;
  }

  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headerList = curl_slist_append(t->headerList, line.c_str());
  }
  // Headers curl would add by itself: only what the caller gave may reach the server.
  t->headerList = curl_slist_append(t->headerList, "Expect:");
  if (!hasAccept) t->headerList = curl_slist_append(t->headerList, "Accept:");
  if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  setMethodAndBody(e, method, *t, hasBody);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex only makes sense where ALPN
  // can offer HTTP/2; on plain HTTP it would queue requests behind one another.
  if (secure) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Debian's libcurl carries a compiled-in bundle path; honour the usual
  // override so a private CA (tests) can be trusted.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // The connection may outlive this transfer in curl's cache: the client,
  // not the transfer, is told when it closes.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, impl_.get());

  std::uint64_t id = t->id;
  t->shard = impl_->pickShard();
  t->shard->active++;
  CURLM* multi = t->shard->multi;
  impl_->transfers.emplace(id, std::move(t));
  // curl asks for a time-out of zero and starts the transfer from there.
  curl_multi_add_handle(multi, e);
  return std::make_shared<Call>(impl_, id);
}

}  // namespace orvane::tunnel
