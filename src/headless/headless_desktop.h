// The controller's desktop services in orvane-relay, which runs without a
// desktop: a browser user's page opens the console link itself (the host
// asks the controller for App::ConsoleLink and hands the link back), pastes
// from the browser's own clipboard, and a service manager starts the relay,
// so nothing here is ever done on this machine.
#pragma once

#include "app/desktop.h"

namespace orvane::headless {

class HeadlessDesktop final : public app::Desktop {
 public:
  // No browser to open on a server: a link asked to be opened here is dropped
  // (never logged: it signs its holder in).
  void openUrl(const std::string& /*url*/) override {}
  std::string readClipboard() override { return ""; }
  // Registration is the service manager's; asking for it is no failure.
  Result<void> registerLoginItem() override { return {}; }
};

}  // namespace orvane::headless
