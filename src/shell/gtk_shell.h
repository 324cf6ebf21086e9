// The GTK 3 + WebKitGTK window shell: one object on the main thread, its
// members defined by responsibility in gtk_shell.cpp (the application's life
// and its one teardown), gtk_window.cpp (the window, its web view and the
// notice shown while the page reloads) and gtk_menus.cpp (the menu bar).
// Only those files include this.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "shell/browser_url.h"
#include "shell/main_queue.h"
#include "shell/notice_id.h"
#include "shell/owned_threads.h"
#include "shell/scheme_server.h"
#include "shell/script_bridge.h"
#include "shell/shell_settings.h"
#include "shell/tray.h"
#include "shell/worker_pool.h"

namespace orvane::shell {

inline constexpr const char* kScheme = "orvane";
inline constexpr const char* kOrigin = "orvane://app";
inline constexpr const char* kHome = "orvane://app/";
inline constexpr const char* kOriginPattern = "orvane://app/*";
// Page calls block for up to a few seconds each; several may be pending.
inline constexpr std::size_t kRequestThreads = 8;
// Calls without an overall time limit (sign-in, the console link) end only
// when the platform answers or stalls; each gets a thread of its own up to
// this many, kept apart from the threads above.
inline constexpr std::size_t kSlowCallThreads = 32;
// After this long the end of the application says which wait holds it up.
inline constexpr std::chrono::milliseconds kExitWait{5000};
// Heap the app's process has freed goes back to the system this often.
inline constexpr guint kTrimSeconds = 60;
// Events kept for a page that is still loading.
inline constexpr std::size_t kMaxHeldEvents = 256;

class GtkShell;

// What the controller holds. It may keep the pointer after the shell has
// ended (a relay given up after its stop wait can still report), so it only
// queues work: once the queue is closed nothing reaches the shell.
class QueuedContext final : public app::ShellContext {
 public:
  QueuedContext(std::shared_ptr<MainQueue> queue, GtkShell* shell) : queue_(std::move(queue)), shell_(shell) {}
  void statusChanged(const agent::Status& status, bool paused) override;
  void showWindow() override;
  void unminimiseWindow() override;
  void minimiseWindow() override;
  void quitApp() override;
  void notify(const app::DesktopNotice& notice) override;

 private:
  std::shared_ptr<MainQueue> queue_;
  GtkShell* shell_;
};

class GtkShell {
 public:
  explicit GtkShell(const ShellSettings& settings) : settings_(settings), backoff_(settings.reload) {}

  Result<void> run();

  // Main thread, through QueuedContext.
  void trayPaused(bool paused) {
    if (tray_) tray_->setPaused(paused);
  }
  void deliver(const std::string& name, const std::string& json) {
    if (view_ == nullptr) return;
    if (!pageReady_) {
      // The relay often reports before the page has loaded and subscribed:
      // hold events until then, in order.
      if (heldEvents_.size() == kMaxHeldEvents) heldEvents_.pop_front();
      heldEvents_.emplace_back(name, json);
      return;
    }
    deliverEvent(view_, name, json);
  }
  void show() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void unminimise() {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void minimise() {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void endApplication();
  void closeWindow();
  void postNotification(const app::DesktopNotice& notice) {
    if (app_ == nullptr) return;
    // Desktop notifications have no subtitle line: it leads the body instead.
    const std::string& subtitle = notice.subtitle;
    const std::string& body = notice.body;
    std::string text = subtitle.empty() ? body : body.empty() ? subtitle : subtitle + "\n" + body;
    GNotification* n = g_notification_new(notice.title.c_str());
    g_notification_set_body(n, text.c_str());
    // Clicking the notice brings the window back.
    if (settings_.onNotificationClicked) g_notification_set_default_action(n, "app.show-window");
    g_application_send_notification(G_APPLICATION(app_), noticeId(notice.kind), n);
    g_object_unref(n);
  }

 private:
  static void onActivate(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->askToClose();
    return TRUE;  // the decision, not GTK, ends the application
  }
  static void onQueryEnd(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->askToClose(); }
  static gboolean onTrim(gpointer) {
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
  }
  static gboolean onTerminate(gpointer self) {
    static_cast<GtkShell*>(self)->endApplication();
    return G_SOURCE_CONTINUE;
  }
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->server_->start(request);
  }
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onReloadDue(gpointer self);
  // In place of the page while it is reloaded after its web process died.
  void showNotice(const std::string& text);

  void activate();
  void buildWindow();
  GtkWidget* buildMenuBar(GtkAccelGroup* accel);
  void addMenuItems(GtkWidget* menu, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                    bool handlersOnMainThread);
  GtkWidget* menuItem(const std::string& label, const std::string& shortcut, bool bind, std::function<void()> onClick,
                      GtkAccelGroup* accel);
  void editCommand(const char* command);
  void speak(bool start);
  void askToClose();
  void openExternal(const std::string& url) {
    if (!settings_.probe) {
      openInBrowser(url);
      return;
    }
    // Test runs open no browser.
    log::line(std::string("probe: open url ") + (browserUrl(url) ? "accepted " : "refused ") + url);
  }

  const ShellSettings& settings_;
  std::unique_ptr<Tray> tray_;  // main thread only
  std::shared_ptr<MainQueue> queue_ = MainQueue::create();
  // Deliberately never freed, see QueuedContext.
  QueuedContext* context_ = new QueuedContext(queue_, this);
  WorkerPool pool_{kRequestThreads};
  WorkerPool slowPool_{kSlowCallThreads};
  OwnedThreads hookThreads_;
  std::shared_ptr<SchemeServer> server_;
  BridgeHooks bridgeHooks_;
  std::vector<std::unique_ptr<std::function<void()>>> menuActions_;

  // Main thread only.
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  bool activated_ = false;
  bool ending_ = false;
  bool pageReady_ = false;  // the page has loaded and its scripts have run
  bool probeScriptRan_ = false;
  GtkWidget* stack_ = nullptr;   // the page, or the notice in its place
  GtkWidget* notice_ = nullptr;
  ReloadBackoff backoff_;
  guint reloadSource_ = 0;
  std::deque<std::pair<std::string, std::string>> heldEvents_;
};

}  // namespace orvane::shell
