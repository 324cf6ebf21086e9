// What the controller needs of the window shell. The GTK shell implements it;
// tests fake it. Every method may be called from any thread.
#pragma once

#include <string>

#include "agent/agent.h"

namespace orvane::app {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Sends event `name` with one JSON-encoded data argument to the page.
  virtual void emitEvent(const std::string& name, const std::string& jsonData) = 0;
  virtual void showWindow() = 0;
  virtual void unminimiseWindow() = 0;
  virtual void minimiseWindow() = 0;
  // Ends the application unconditionally (no window-close decision).
  virtual void quitApp() = 0;
  // Posts a user notification without sound; failures are ignored.
  virtual void notify(const std::string& title, const std::string& subtitle, const std::string& body) = 0;
  // The status just published as the "status" event, with whether the relay
  // is paused, as a value (the status's wording is the page's, not a flag).
  virtual void statusChanged(const agent::Status& status, bool paused) {
    (void)status;
    (void)paused;
  }
};

}  // namespace orvane::app
