// What the program hands to the window shell: the window, the menu bar, the
// page's request handling and the hooks into the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/http_exchange.h"
#include "shell/reload_backoff.h"
#include "app/shell_context.h"
#include "common/result.h"

namespace orvane::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct MenuItem {
  enum class Kind { Action, Separator, Submenu, EditRole };
  Kind kind = Kind::Action;
  std::string label;
  // GTK accelerator syntax, "<Primary>" being Ctrl here and Command on macOS.
  std::string shortcut;
  // False: the shortcut is only shown, and the key press goes to the focused
  // field as usual.
  bool bindShortcut = true;
  std::function<void()> onClick;
  std::vector<MenuItem> items;  // Submenu only

  static MenuItem action(std::string label, std::string shortcut, std::function<void()> onClick, bool bind = true) {
    MenuItem m;
    m.label = std::move(label);
    m.shortcut = std::move(shortcut);
    m.onClick = std::move(onClick);
    m.bindShortcut = bind;
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.label = std::move(label);
    m.items = std::move(items);
    return m;
  }
  // The shell's standard "Edit" menu, acting on the web view's focused field.
  static MenuItem editRole() {
    MenuItem m;
    m.kind = Kind::EditRole;
    return m;
  }
};

// The status icon in the desktop's tray and its menu: show the window,
// pause or resume (one item whose label follows the status), quit.
struct TraySettings {
  std::string iconName;
  std::string title;
  std::string showLabel, pauseLabel, resumeLabel, quitLabel;
  // Handlers run on a thread of their own.
  std::function<void()> onShow, onPause, onResume, onQuit;
};

struct ShellSettings {
  std::string appId;
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Rgba background;
  std::vector<MenuItem> menuBar;
  // Wraps the handler of the embedded page files; it is the only middleware.
  std::function<app::LocalHandler(app::LocalHandler pageFiles)> middleware;
  // Page requests that may wait on the network without an overall limit;
  // they are served apart from the others.
  std::function<bool(const std::string& path)> waitsLong;
  // Runs on a thread of its own once the window exists.
  std::function<void(app::ShellContext* ctx)> onStartup;
  // Runs after the main loop has ended and the window has closed.
  std::function<void()> onShutdown;
  // Asked on a thread of its own when the window is closed or the session
  // ends; true keeps the application running.
  std::function<bool()> beforeClose;
  // A second launch of the program handed over to this one.
  std::function<void()> onSecondLaunch;
  // The user clicked the body of a notification the application posted.
  std::function<void()> onNotificationClicked;
  // No value: no status icon.
  std::optional<TraySettings> tray;
  // Test harnesses only: log page loads, answered page requests (method, path,
  // status) and event deliveries to the page on stderr, as "probe: ..." lines.
  bool probe = false;
  // Test harnesses only: a script run in the page once it has first loaded.
  std::string probeScript;
  // Reloading a page whose web process died.
  ReloadBackoffOptions reload;
};

// Runs the application until it ends. Fails when the shell cannot run (no
// display, no page files, ...). A second launch hands over to the running
// copy and returns without error.
Result<void> runShell(const ShellSettings& settings);

}  // namespace orvane::shell
