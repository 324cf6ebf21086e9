// The desktop's services for the controller on this system: links open in
// the default browser (through GIO, on the main thread), the clipboard is
// read through the desktop's clipboard tool, and the login item is the
// launch-agent file (see login_item.h).
#pragma once

#include "app/desktop.h"

namespace orvane::shell {

class DesktopServices final : public app::Desktop {
 public:
  void openUrl(const std::string& url) override;
  std::string readClipboard() override;
  Result<void> registerLoginItem() override;
};

}  // namespace orvane::shell
