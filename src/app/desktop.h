// What the controller needs of the desktop it runs on besides the window:
// opening a link, the clipboard's text and the login item. Each program
// supplies its own (the GTK shell the desktop's, the headless relay one that
// does none of them); a port to another desktop fills the same seam.
#pragma once

#include <string>

#include "common/result.h"

namespace orvane::app {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `url` in the user's default browser; reports nothing. Any thread.
  virtual void openUrl(const std::string& url) = 0;
  // The clipboard's text with every trailing CR and LF removed; the empty
  // text on any failure. Any thread.
  virtual std::string readClipboard() = 0;
  // Registers the application to be started after the user's next login.
  // Any thread.
  virtual Result<void> registerLoginItem() = 0;
};

}  // namespace orvane::app
