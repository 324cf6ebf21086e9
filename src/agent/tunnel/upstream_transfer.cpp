#include "agent/tunnel/upstream_transfer.h"

#include <cstdlib>

#include "common/ascii.h"

namespace orvane::tunnel {
namespace {

std::size_t onHeaderLine(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->headDone || t->cancelled) return len;  // trailers
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a status line starts a new head
    t->lines.clear();
    return len;
  }
  if (ascii::trimSpace(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->emitHead();
    } else {
      t->lines.clear();  // interim 1xx head
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->lines.empty()) {  // folded continuation
    t->lines.back().second += ' ';
    t->lines.back().second += ascii::trimSpace(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->lines.emplace_back(std::string(ascii::trimSpace(line.substr(0, colon))),
                        std::string(ascii::trimSpace(line.substr(colon + 1))));
  return len;
}

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->cancelled) return 0;  // ends the transfer; nobody listens any more
  if (!t->headDone) t->emitHead();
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

}  // namespace

void Transfer::emitHead() {
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  headDone = true;
  HeaderList head = std::move(lines);
  lines.clear();
  // The sink may cancel from inside its callback: keep it alive meanwhile.
  std::shared_ptr<UpstreamSink> s = sink;
  if (s) s->onHead(static_cast<int>(status), std::move(head));
}

Result<std::unique_ptr<Transfer>> makeTransfer(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink,
                                               bool secure, CURLSH* share) {
  auto t = std::make_unique<Transfer>();
  t->easy = curl::makeEasy();
  if (!t->easy) return fail("out of memory");
  t->sink = std::move(sink);
  if (req.body) t->body = std::move(*req.body);
  std::vector<std::string> lines;
  lines.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) lines.push_back(curl::headerLine(name, value));
  t->headers.emplace(lines);

  CURL* e = t->easy.get();
  curl::apply(e, {.url = req.url.c_str(),
                  .method = req.method.c_str(),
                  .body = req.body ? &t->body : nullptr,
                  .headers = &*t->headers,
                  .errorBuffer = t->errbuf,
                  .onHeader = onHeaderLine,
                  .onBody = onBody,
                  .user = t.get(),
                  .timeout = req.timeout,
                  .proxy = curl::Proxy::Never});
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex only makes sense where ALPN
  // can offer HTTP/2; on plain HTTP it would queue requests behind one another.
  if (secure) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(UpstreamClient::kReadSize));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Debian's libcurl carries a compiled-in bundle path; honour the usual
  // override so a private CA (tests) can be trusted.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  return t;
}

}  // namespace orvane::tunnel
