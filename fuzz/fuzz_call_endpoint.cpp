// Any path and body give either a call reply or one of the refusals, never a
// crash; requests that are no call reach the page-file handler unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "page/window_face.h"

namespace {

// Nothing opens, the clipboard holds a little text, the login item succeeds.
class FuzzDesktop final : public orvane::app::Desktop {
 public:
  void openUrl(const std::string&) override {}
  std::string readClipboard() override { return "clip"; }
  orvane::Result<void> registerLoginItem() override { return {}; }
};

orvane::app::App& app() {
  static std::unique_ptr<orvane::app::App> instance = [] {
    // A home of its own with no configuration: every platform call fails
    // before it could leave the machine (sign-in goes to a closed loopback port).
    static char dir[] = "/tmp/orvane-fuzz-home-XXXXXX";
    if (mkdtemp(dir)) {
      setenv("HOME", dir, 1);
      std::atexit([] { rmdir(dir); });
    }
    orvane::app::AppOptions o;
    o.defaultServer = "http://127.0.0.1:1";
    o.desktop = std::make_shared<FuzzDesktop>();
    return std::make_unique<orvane::app::App>(o);
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  orvane::app::LocalRequest req;
  req.method = "POST";
  req.path = "/ipc/" + in.substr(0, nl);
  if (nl != std::string::npos) req.body = in.substr(nl + 1);
  if (req.path.size() > 5 && req.path[5] == '!') req.path = req.path.substr(6);  // also paths that are no call

  bool passed = false;
  auto handler = orvane::page::makeMiddleware(
      app(),
      [&](const orvane::app::LocalRequest& r) {
        passed = true;
        if (r.path != req.path || r.body != req.body) std::abort();
        return orvane::app::LocalResponse{200, {}, ""};
      },
      "/tmp/orvane-fuzz-trace.log");
  auto resp = handler(req);
  bool isCall = req.path.size() > 5 && req.path.compare(0, 5, "/ipc/") == 0;
  if (isCall == passed) std::abort();
  if (isCall) {
    if (resp.status == 200 && (resp.body.empty() || resp.body.back() != '\n')) std::abort();
    if (resp.status != 200 && resp.status != 400 && resp.status != 404) std::abort();
  }
  return 0;
}
