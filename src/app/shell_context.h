// What the controller needs of the window shell. The GTK shell implements it;
// tests fake it. Every method may be called from any thread.
#pragma once

#include <string>

#include "agent/agent.h"

namespace orvane::app {

// A desktop notice: what it tells of, and its three texts.
struct DesktopNotice {
  enum class Kind {
    Pause,   // the plan paused lending by itself
    Resume,  // the plan resumed it
    Other,   // anything else (the window went on in the background)
  };
  Kind kind = Kind::Other;
  std::string title, subtitle, body;
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Each status the relay shows, as values, in order: the shell passes it to
  // the page as the "status" event and to its own displays (the tray).
  // `paused` says whether lending is paused.
  virtual void statusChanged(const agent::Status& status, bool paused) = 0;
  virtual void showWindow() = 0;
  virtual void unminimiseWindow() = 0;
  virtual void minimiseWindow() = 0;
  // Ends the application unconditionally (no window-close decision).
  virtual void quitApp() = 0;
  // Posts a user notification without sound; failures are ignored.
  virtual void notify(const DesktopNotice& notice) = 0;
};

}  // namespace orvane::app
