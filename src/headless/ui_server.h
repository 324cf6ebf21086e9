// The dashboard over HTTP: the page host's browser face behind the UiGate,
// on the HTTP server. Request in, response out; the page files and the calls
// are the page host's.
#pragma once

#include <memory>
#include <string>

#include "app/controller.h"
#include "headless/http_server.h"
#include "headless/ui_gate.h"

namespace orvane::headless {

class UiServer {
 public:
  // `app` must outlive the server. `http` gives the limits; its check,
  // handler and slow-call rule are set here.
  static Started<UiServer> start(app::App& app, UiGateOptions gate, HttpServerOptions http);

  // The address with the token, to print.
  std::string url() const { return gate_->url(); }
  unsigned short port() const { return http_->port(); }
  bool stop(std::chrono::milliseconds grace) { return http_->stop(grace); }

 private:
  UiServer() = default;
  std::shared_ptr<UiGate> gate_;
  std::unique_ptr<HttpServer> http_;
};

// The controller's options for a browser user: nothing is opened on this
// machine (the console link goes back to the page, which opens it in a new
// tab), the clipboard of this machine is never read (the page pastes from the
// browser's own), and no login item is registered (a service manager starts
// the relay).
app::AppOptions browserAppOptions(app::AppOptions base);

}  // namespace orvane::headless
