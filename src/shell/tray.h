// The status icon in the desktop's tray: a StatusNotifierItem with a small
// menu (through libayatana-appindicator). Where no tray host runs, nothing
// shows and nothing fails. Main thread only.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/shell_settings.h"

typedef struct _AppIndicator AppIndicator;

namespace orvane::shell {

class Tray {
 public:
  // `run` takes each item's handler off the main thread (handlers may wait).
  Tray(const std::string& appId, const TraySettings& settings, std::function<void(std::function<void()>)> run);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Follows a "status" event: the pause item turns into resume and back.
  // Whether the relay is paused: the pause item then offers to resume.
  void setPaused(bool paused);

 private:
  static void onActivate(GtkWidget* item, gpointer self);

  const TraySettings& settings_;
  std::function<void(std::function<void()>)> run_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* pause_ = nullptr;
  GtkWidget* quit_ = nullptr;
  bool paused_ = false;
};

}  // namespace orvane::shell
