#include "agent/tunnel/upstream_client.h"

#include "common/ascii.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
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

struct Transfer {
  std::uint64_t id = 0;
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

}  // namespace

struct UpstreamClient::Impl {
  enum class Op { Resume, Cancel };

  std::mutex mu;
  bool closed = false;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Transfer>> adds;
  std::vector<std::pair<std::uint64_t, Op>> ops;
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::size_t> active{0};

  // The client's thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::thread thread;

  void command(std::uint64_t id, Op op) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    ops.emplace_back(id, op);
    curl_multi_wakeup(multi);
  }

  void loop();
  void finish(Transfer* t);
  void drop(std::uint64_t id);
};

namespace {

class Call final : public UpstreamCall {
 public:
  Call(std::weak_ptr<UpstreamClient::Impl> impl, std::uint64_t id) : impl_(std::move(impl)), id_(id) {}
  void resume() override {
    if (auto impl = impl_.lock()) impl->command(id_, UpstreamClient::Impl::Op::Resume);
  }
  void cancel() override {
    if (auto impl = impl_.lock()) impl->command(id_, UpstreamClient::Impl::Op::Cancel);
  }

 private:
  std::weak_ptr<UpstreamClient::Impl> impl_;
  std::uint64_t id_;
};

void emitHead(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->headDone = true;
  t->sink->onHead(static_cast<int>(status), std::move(t->lines));
  t->lines.clear();
}

std::size_t onHeaderLine(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->headDone) return len;  // trailers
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
  if (!t->headDone) emitHead(t);
  if (len == 0) return 0;
  if (len > UpstreamClient::kReadSize) return 0;  // never happens: curl's writes are smaller
  if (!t->sink->onData(p, len)) {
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

UpstreamClient::UpstreamClient() : impl_(std::make_shared<Impl>()) {
  globalInit();
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->loop(); });
}

UpstreamClient::~UpstreamClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    curl_multi_wakeup(impl_->multi);
  }
  impl_->thread.join();
  for (auto& [id, t] : impl_->transfers) {
    if (!t->ended) curl_multi_remove_handle(impl_->multi, t->easy);
  }
  impl_->transfers.clear();
  impl_->adds.clear();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

std::size_t UpstreamClient::active() const { return impl_->active.load(); }

std::shared_ptr<UpstreamCall> UpstreamClient::start(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink,
                                                    std::string* err) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!isHttpToken(method)) {
    if (err) *err = "invalid method " + quoteForMessage(method);
    return nullptr;
  }
  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (!isHttpToken(name)) {
      if (err) *err = "invalid header field name " + quoteForMessage(name);
      return nullptr;
    }
    if (!isSafeHeaderValue(value)) {
      if (err) *err = "invalid header field value for " + quoteForMessage(name);
      return nullptr;
    }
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
  // Debian's libcurl carries a compiled-in bundle path; honour the usual
  // override so a private CA (tests) can be trusted.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  std::uint64_t id = t->id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) {
      if (err) *err = "client closed";
      return nullptr;
    }
    impl_->active++;
    impl_->adds.push_back(std::move(t));
    curl_multi_wakeup(impl_->multi);
  }
  return std::make_shared<Call>(impl_, id);
}

void UpstreamClient::Impl::drop(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  if (!it->second->ended) curl_multi_remove_handle(multi, it->second->easy);
  transfers.erase(it);
  active--;
}

// Reports the end of a transfer whose bytes have all been delivered.
void UpstreamClient::Impl::finish(Transfer* t) {
  if (t->result == CURLE_OK && !t->headDone) emitHead(t);
  std::string err = t->result == CURLE_OK ? std::string() : errorText(*t, t->result);
  std::shared_ptr<UpstreamSink> sink = std::move(t->sink);
  std::uint64_t id = t->id;
  transfers.erase(id);
  active--;
  sink->onDone(std::move(err));
}

void UpstreamClient::Impl::loop() {
  std::vector<std::unique_ptr<Transfer>> newTransfers;
  std::vector<std::pair<std::uint64_t, Op>> newOps;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      newTransfers.swap(adds);
      newOps.swap(ops);
    }
    for (auto& t : newTransfers) {
      CURL* e = t->easy;
      std::uint64_t id = t->id;
      transfers.emplace(id, std::move(t));
      curl_multi_add_handle(multi, e);
    }
    newTransfers.clear();
    for (auto [id, op] : newOps) {
      auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      Transfer* t = it->second.get();
      if (op == Op::Cancel) {
        drop(id);
        continue;
      }
      if (t->paused) {
        t->paused = false;
        // Delivers the held bytes at once (onData may refuse them again).
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      if (t->ended && !t->paused) finish(t);
    }
    newOps.clear();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      t->ended = true;
      t->result = rc;
      // Bytes curl still holds for a paused transfer go out on resume first.
      if (!t->paused) finish(t);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace orvane::tunnel
