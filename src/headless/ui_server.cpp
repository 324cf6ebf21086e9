#include "headless/ui_server.h"

#include <mutex>

#include "app/call_endpoint.h"
#include "common/json_write.h"
#include "headless/headless_desktop.h"
#include "headless/page_assets.h"

namespace orvane::headless {
namespace {

// Where pageLinkOpener puts a link while a call runs on this thread.
thread_local std::string* linkSink = nullptr;

// The relay's desktop, except that a link asked to be opened goes to the page.
class PageLinkDesktop final : public app::Desktop {
 public:
  void openUrl(const std::string& url) override { pageLinkOpener()(url); }
  std::string readClipboard() override { return plain_.readClipboard(); }
  Result<void> registerLoginItem() override { return plain_.registerLoginItem(); }

 private:
  HeadlessDesktop plain_;
};

std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

app::LocalResponse plain(int status) {
  app::LocalResponse r;
  r.status = status;
  return r;
}

// Every answer: no sniffing, no framing by other sites, nothing cached, no
// address leaked to pages opened from here.
void harden(app::LocalResponse& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                         "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; "
                         "base-uri 'none'");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

app::AppOptions browserAppOptions(app::AppOptions base) {
  base.desktop = std::make_shared<PageLinkDesktop>();
  return base;
}

std::function<void(const std::string&)> pageLinkOpener() {
  return [](const std::string& url) {
    if (linkSink) *linkSink = url;
  };
}

app::LocalResponse serveUi(app::App& app, const app::LocalRequest& req) {
  app::LocalResponse resp;
  if (req.path.rfind("/ipc/", 0) == 0) {
    std::string link;
    linkSink = &link;
    resp = app::ipcHandler(app, [](const app::LocalRequest&) { return plain(404); })(req);
    linkSink = nullptr;
    // The call answered no data; in a browser the page opens the link itself.
    if (!link.empty() && req.path == "/ipc/OpenConsole" && resp.body == "{\"data\":null}\n") {
      resp.body = "{\"data\":" + json::quote(link) + "}\n";
    }
  } else if (req.method != "GET" && req.method != "HEAD") {
    resp = plain(405);
  } else {
    std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    if (const PageFile* f = findPageFile(name)) {
      resp.body = std::string(f->bytes);
      resp.headers.emplace_back("Content-Type", std::string(contentType(name)));
    } else {
      resp = plain(404);
    }
  }
  harden(resp);
  return resp;
}

namespace {
// The gate is made once the port is bound (it may be the system's choice);
// a request that arrives before that is refused.
struct GateSlot {
  std::mutex mu;
  std::shared_ptr<UiGate> gate;
  std::shared_ptr<UiGate> get() {
    std::lock_guard<std::mutex> lock(mu);
    return gate;
  }
};
}  // namespace

std::unique_ptr<UiServer> UiServer::start(app::App& app, UiGateOptions gate, HttpServerOptions http, std::string& err) {
  std::unique_ptr<UiServer> s(new UiServer());
  auto slot = std::make_shared<GateSlot>();
  http.check = [slot](const RequestHead& head) -> std::optional<app::LocalResponse> {
    auto g = slot->get();
    return g ? g->check(head) : std::optional<app::LocalResponse>(forbidden());
  };
  http.handler = [&app](const app::LocalRequest& req) { return serveUi(app, req); };
  s->http_ = HttpServer::start(gate.address, std::move(http), err);
  if (!s->http_) return nullptr;
  gate.address.port = s->http_->port();
  s->gate_ = std::make_shared<UiGate>(std::move(gate));
  std::lock_guard<std::mutex> lock(slot->mu);
  slot->gate = s->gate_;
  return s;
}

}  // namespace orvane::headless
