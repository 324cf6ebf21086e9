/*
 * Builds the tray menu, hands it to an app indicator, and turns clicks into calls of the settings'
 * handlers. The three labelled items share one static callback, which tells them apart by widget
 * pointer and passes the chosen handler to run_. setPaused and that callback share paused_, so the
 * label shown and the action taken stay in step.
 */
#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace orvane::shell {
namespace {

// The icon beside an installed program (<prefix>/bin/orvane), so a tray host
// finds it even when the prefix is not on the icon theme's path.
std::string installedIconDir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length it returns bounds the string. For
  // /usr/bin/orvane the directory tried is /usr/bin/../share/icons/hicolor/scalable/apps.
  std::string path(exe, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string dir = path.substr(0, slash) + "/../share/icons/hicolor/scalable/apps";
  return g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR) ? dir : "";
}

}  // namespace

// Keeps a reference to `settings`, not a copy, so the caller's object must outlive the tray.
Tray::Tray(const std::string& appId, const TraySettings& settings, std::function<void(std::function<void()>)> run)
    : settings_(settings), run_(std::move(run)) {
  menu_ = gtk_menu_new();
  // Turns the new menu's floating reference into one the tray owns; the destructor gives it back.
  g_object_ref_sink(menu_);
  auto add = [this](const std::string& label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(onActivate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  };
  show_ = add(settings_.showLabel);
  pause_ = add(settings_.pauseLabel);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  quit_ = add(settings_.quitLabel);
  gtk_widget_show_all(menu_);

  indicator_ = app_indicator_new(appId.c_str(), settings_.iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (std::string dir = installedIconDir(); !dir.empty()) app_indicator_set_icon_theme_path(indicator_, dir.c_str());
  app_indicator_set_title(indicator_, settings_.title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A middle click (or a host's secondary action) shows the window.
  app_indicator_set_secondary_activate_target(indicator_, show_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    // Destroying the menu also disconnects its items' handlers, which hold a raw pointer to this
    // tray.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  gtk_menu_item_set_label(GTK_MENU_ITEM(pause_), (paused ? settings_.resumeLabel : settings_.pauseLabel).c_str());
}

void Tray::onActivate(GtkWidget* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // A copy, so that moving it into run_ leaves settings_ intact for the next click.
  std::function<void()> handler;
  if (item == tray->show_) handler = tray->settings_.onShow;
  if (item == tray->pause_) handler = tray->paused_ ? tray->settings_.onResume : tray->settings_.onPause;
  if (item == tray->quit_) handler = tray->settings_.onQuit;
  if (handler) tray->run_(std::move(handler));
}

}  // namespace orvane::shell
