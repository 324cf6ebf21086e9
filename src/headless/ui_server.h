// The dashboard over HTTP: the page files and the page's call endpoint in
// front of the one controller, behind the UiGate.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/controller.h"
#include "headless/http_server.h"
#include "headless/ui_gate.h"

namespace orvane::headless {

class UiServer {
 public:
  // `app` must outlive the server. `http` gives the limits; its check and
  // handler are set here.
  static std::unique_ptr<UiServer> start(app::App& app, UiGateOptions gate, HttpServerOptions http, std::string& err);

  // The address with the token, to print.
  std::string url() const { return gate_->url(); }
  unsigned short port() const { return http_->port(); }
  bool stop(std::chrono::milliseconds grace) { return http_->stop(grace); }

 private:
  UiServer() = default;
  std::shared_ptr<UiGate> gate_;
  std::unique_ptr<HttpServer> http_;
};

// The controller's options for a browser user: the console link goes back to
// the page (pageLinkOpener), the clipboard of this machine is never read (the
// page pastes from the browser's own), and no login item is registered (a
// service manager starts the relay).
app::AppOptions browserAppOptions(app::AppOptions base);

// The controller's link opener for a browser user: the console link is not
// opened on this machine but handed to the page in the reply to its call, and
// the page opens it in a new tab.
std::function<void(const std::string&)> pageLinkOpener();

// Answers one authorised request: page files, or a call of the controller.
app::LocalResponse serveUi(app::App& app, const app::LocalRequest& req);

}  // namespace orvane::headless
