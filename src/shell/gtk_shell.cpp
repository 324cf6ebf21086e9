// The GTK 3 + WebKitGTK window shell. Longer than most files here: the
// window, its web view, the menus and the application's life cycle share the
// main thread's state, and each step reads best next to the others.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "shell/browser_url.h"
#include "shell/main_queue.h"
#include "shell/owned_threads.h"
#include "page/page_files.h"
#include "shell/scheme_server.h"
#include "shell/script_bridge.h"
#include "shell/shell_settings.h"
#include "shell/tray.h"
#include "shell/worker_pool.h"

namespace orvane::shell {
namespace {

constexpr const char* kScheme = "orvane";
constexpr const char* kOrigin = "orvane://app";
constexpr const char* kHome = "orvane://app/";
constexpr const char* kOriginPattern = "orvane://app/*";
// Page calls block for up to a few seconds each; several may be pending.
constexpr std::size_t kRequestThreads = 8;
// Calls without an overall time limit (sign-in, the console link) end only
// when the platform answers or stalls; each gets a thread of its own up to
// this many, kept apart from the threads above.
constexpr std::size_t kSlowCallThreads = 32;
// After this long the end of the application says which wait holds it up.
constexpr std::chrono::milliseconds kExitWait{5000};
// Heap the app's process has freed goes back to the system this often.
constexpr guint kTrimSeconds = 60;
// Events kept for a page that is still loading.
constexpr std::size_t kMaxHeldEvents = 256;

bool sameOrigin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class GtkShell;

// What the controller holds. It may keep the pointer after the shell has
// ended (a relay given up after its stop wait can still report), so it only
// queues work: once the queue is closed nothing reaches the shell.
class QueuedContext final : public app::ShellContext {
 public:
  QueuedContext(std::shared_ptr<MainQueue> queue, GtkShell* shell) : queue_(std::move(queue)), shell_(shell) {}
  void emitEvent(const std::string& name, const std::string& jsonData) override;
  void statusChanged(const agent::Status& status, bool paused) override;
  void showWindow() override;
  void unminimiseWindow() override;
  void minimiseWindow() override;
  void quitApp() override;
  void notify(const std::string& title, const std::string& subtitle, const std::string& body) override;

 private:
  std::shared_ptr<MainQueue> queue_;
  GtkShell* shell_;
};

class GtkShell {
 public:
  explicit GtkShell(const ShellSettings& settings) : settings_(settings), backoff_(settings.reload) {}

  std::optional<std::string> run();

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
  void postNotification(const std::string& title, const std::string& subtitle, const std::string& body) {
    if (app_ == nullptr) return;
    // Desktop notifications have no subtitle line: it leads the body instead.
    std::string text = subtitle.empty() ? body : body.empty() ? subtitle : subtitle + "\n" + body;
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, text.c_str());
    // Clicking the notice brings the window back.
    if (settings_.onNotificationClicked) g_notification_set_default_action(n, "app.show-window");
    g_application_send_notification(G_APPLICATION(app_), "hidden", n);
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

std::optional<std::string> GtkShell::run() {
  // The window's class (WM_CLASS) is the application id, which is also the
  // desktop entry's name and StartupWMClass: task bars and notifications
  // find the entry, its name and icon from it.
  g_set_prgname(settings_.appId.c_str());
  // Page calls, hooks and the relay run on many short-lived threads; by
  // default each would get a malloc arena of its own, which keeps what it
  // freed. Two arenas are plenty for this process.
  mallopt(M_ARENA_MAX, 2);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return std::string("gtk: cannot open display: ") + (display != nullptr ? display : "");
  }
  gdk_set_program_class(settings_.appId.c_str());  // after the start-up, which sets its own
  if (!page::pageFilesPresent()) return std::string("page files: index.html is missing");

  app_ = gtk_application_new(settings_.appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Lets the session manager ask before the session ends (query-end).
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_, "query-end", G_CALLBACK(onQueryEnd), this);
  {
    // The notice's default action; a notification server activates it
    // through the application's bus name.
    GSimpleAction* show = g_simple_action_new("show-window", nullptr);
    g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->settings_.onNotificationClicked)
                         shell->hookThreads_.start(shell->settings_.onNotificationClicked);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
    g_object_unref(show);
  }

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string why = std::string("single instance: ") + (error != nullptr ? error->message : "register failed");
    g_clear_error(&error);
    g_clear_object(&app_);
    return why;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Another copy runs: running activates it, and it shows its window.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    g_clear_object(&app_);
    return std::nullopt;
  }

  guint trim = g_timeout_add_seconds(kTrimSeconds, onTrim, nullptr);
  guint sigterm = g_unix_signal_add(SIGTERM, onTerminate, this);
  guint sigint = g_unix_signal_add(SIGINT, onTerminate, this);
  guint sighup = g_unix_signal_add(SIGHUP, onTerminate, this);
  g_application_run(G_APPLICATION(app_), 0, nullptr);
  g_source_remove(trim);
  g_source_remove(sigterm);
  g_source_remove(sigint);
  g_source_remove(sighup);

  // The main loop has ended and the window is gone: the controller's
  // shut-down stops the relay and cancels its exchanges with the platform,
  // so the page calls and hooks still running end soon; every one is joined.
  closeWindow();
  if (settings_.onShutdown) settings_.onShutdown();
  if (!pool_.stopWithin(kExitWait) || !slowPool_.stopWithin(kExitWait) || !hookThreads_.joinWithin(kExitWait)) {
    log::line("exit: a page call is still running; waiting for it");
    pool_.stop();
    slowPool_.stop();
    hookThreads_.joinAll();
  }
  queue_->close();
  g_clear_object(&webContext_);
  g_clear_object(&app_);
  return std::nullopt;
}

void GtkShell::activate() {
  if (activated_) {
    if (settings_.onSecondLaunch) hookThreads_.start(settings_.onSecondLaunch);
    return;
  }
  activated_ = true;
  buildWindow();
  if (settings_.tray) {
    tray_ = std::make_unique<Tray>(settings_.appId, *settings_.tray,
                                   [this](std::function<void()> fn) { hookThreads_.start(std::move(fn)); });
  }
  if (settings_.onStartup) {
    hookThreads_.start([this] { settings_.onStartup(context_); });
  }
}

void GtkShell::buildWindow() {
  g_set_application_name("Orvane");
  // The page is dark; a dark theme keeps the menu bar readable above it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_window_set_default_icon_name("orvane");

  window_ = gtk_application_window_new(app_);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, settings_.title.c_str());
  gtk_window_set_default_size(win, settings_.width, settings_.height);
  GdkGeometry hints{};
  hints.min_width = settings_.minWidth;
  hints.min_height = settings_.minHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

  GdkRGBA background{settings_.background.r / 255.0, settings_.background.g / 255.0, settings_.background.b / 255.0,
                     settings_.background.a / 255.0};
  {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&background);
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel);

  // Requests to the app's scheme: call endpoint first, then the page files.
  app::LocalHandler handler = page::servePageFile;
  if (settings_.middleware) handler = settings_.middleware(handler);
  SchemeServer::Answered answered;
  if (settings_.probe) {
    answered = [](const std::string& method, const std::string& path, int status) {
      log::line("probe: request " + method + " " + path + " " + std::to_string(status));
    };
  }
  server_ = SchemeServer::create(kOrigin, std::move(handler), pool_, queue_, std::move(answered), &slowPool_,
                                 settings_.waitsLong);

  // Nothing of the page needs to persist: no website data on disk.
  webContext_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(webContext_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webContext_, kScheme, onSchemeRequest, this, nullptr);

  bridgeHooks_.openURL = [this](const std::string& url) { openExternal(url); };
  if (settings_.probe) {
    bridgeHooks_.delivered = [](const std::string& name, int listeners, const std::string& json) {
      log::line("probe: event " + name + " listeners=" + std::to_string(listeners) + " data=" + json);
    };
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  installBridge(content, kOriginPattern, &bridgeHooks_);

  WebKitSettings* webSettings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);
  webkit_settings_set_enable_developer_extras(webSettings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(webSettings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page plays no media, draws no 3D and never navigates back: nothing of
  // these needs to be set up or kept.
  webkit_settings_set_enable_webgl(webSettings, FALSE);
  webkit_settings_set_enable_webaudio(webSettings, FALSE);
  webkit_settings_set_enable_media(webSettings, FALSE);
  webkit_settings_set_enable_mediasource(webSettings, FALSE);
  webkit_settings_set_enable_encrypted_media(webSettings, FALSE);
  webkit_settings_set_enable_page_cache(webSettings, FALSE);
  webkit_settings_set_enable_html5_database(webSettings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_, "user-content-manager",
                                       content, "settings", webSettings, nullptr));
  g_object_unref(content);
  g_object_unref(webSettings);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);

  notice_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(notice_), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(notice_), 48);
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
  gtk_stack_add_named(GTK_STACK(stack_), notice_, "notice");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildMenuBar(accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), stack_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_object_unref(accel);

  webkit_web_view_load_uri(view_, kHome);
  gtk_widget_show_all(window_);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

GtkWidget* GtkShell::buildMenuBar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  addMenuItems(bar, settings_.menuBar, accel, false);
  return bar;
}

void GtkShell::addMenuItems(GtkWidget* menu, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                            bool handlersOnMainThread) {
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        break;
      case MenuItem::Kind::Action: {
        std::function<void()> onClick = item.onClick;
        if (onClick && !handlersOnMainThread) {
          // Handlers may enter the controller and wait (a quit stops the
          // relay): they get a task of their own.
          onClick = [this, fn = item.onClick] { hookThreads_.start(fn); };
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                              menuItem(item.label, item.shortcut, item.bindShortcut, std::move(onClick), accel));
        break;
      }
      case MenuItem::Kind::Submenu: {
        GtkWidget* top = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        addMenuItems(sub, item.items, accel, handlersOnMainThread);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), top);
        break;
      }
      case MenuItem::Kind::EditRole: {
        // Its shortcuts are the web view's own editing keys, so they are only
        // shown: the focused field handles them (and the page sees them first).
        auto cmd = [this](const char* command) { return [this, command] { editCommand(command); }; };
        std::vector<MenuItem> edit = {
            MenuItem::action("Undo", "<Primary>z", cmd(WEBKIT_EDITING_COMMAND_UNDO), false),
            MenuItem::action("Redo", "<Primary><Shift>z", cmd(WEBKIT_EDITING_COMMAND_REDO), false),
            MenuItem::separator(),
            MenuItem::action("Cut", "<Primary>x", cmd(WEBKIT_EDITING_COMMAND_CUT), false),
            MenuItem::action("Copy", "<Primary>c", cmd(WEBKIT_EDITING_COMMAND_COPY), false),
            MenuItem::action("Paste", "<Primary>v", cmd(WEBKIT_EDITING_COMMAND_PASTE), false),
            MenuItem::action("Paste and Match Style", "<Primary><Shift><Alt>v",
                             cmd(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT), false),
            MenuItem::action("Delete", "BackSpace", cmd("Delete"), false),
            MenuItem::action("Select All", "<Primary>a", cmd(WEBKIT_EDITING_COMMAND_SELECT_ALL), false),
            MenuItem::separator(),
            MenuItem::submenu("Speech", {MenuItem::action("Start Speaking", "", [this] { speak(true); }, false),
                                         MenuItem::action("Stop Speaking", "", [this] { speak(false); }, false)}),
        };
        addMenuItems(menu, {MenuItem::submenu("Edit", std::move(edit))}, accel, true);
        break;
      }
    }
  }
}

GtkWidget* GtkShell::menuItem(const std::string& label, const std::string& shortcut, bool bind,
                              std::function<void()> onClick, GtkAccelGroup* accel) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  guint key = 0;
  GdkModifierType mods{};
  if (!shortcut.empty()) gtk_accelerator_parse(shortcut.c_str(), &key, &mods);
  if (key != 0) {
    if (bind) {
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    } else {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
    }
  }
  if (!onClick) {
    gtk_widget_set_sensitive(item, FALSE);
    return item;
  }
  menuActions_.push_back(std::make_unique<std::function<void()>>(std::move(onClick)));
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                     (*static_cast<std::function<void()>*>(fn))();
                   }),
                   menuActions_.back().get());
  return item;
}

void GtkShell::editCommand(const char* command) {
  if (view_ != nullptr) webkit_web_view_execute_editing_command(view_, command);
}

void GtkShell::speak(bool start) {
  if (view_ == nullptr) return;
  // The web view's own speech synthesis reads the selected text, in a script
  // world of its own so the page's scripts are not involved. A password
  // field is never read out.
  static constexpr const char* kStart = R"JS((() => {
    if (!window.speechSynthesis) return;
    let text = '';
    const el = document.activeElement;
    if (el && (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && el.type !== 'password'))) {
      text = el.value.substring(el.selectionStart || 0, el.selectionEnd || 0);
    } else if (!(el && el.tagName === 'INPUT')) {
      text = String(window.getSelection() || '');
    }
    if (!text.trim()) return;
    speechSynthesis.cancel();
    speechSynthesis.speak(new SpeechSynthesisUtterance(text));
  })())JS";
  static constexpr const char* kStop = "window.speechSynthesis && speechSynthesis.cancel()";
  webkit_web_view_evaluate_javascript(view_, start ? kStart : kStop, -1, "orvane-speech", nullptr, nullptr, nullptr,
                                      nullptr);
}

void GtkShell::askToClose() {
  if (ending_) return;
  if (!settings_.beforeClose) {
    endApplication();
    return;
  }
  // The decision may touch files and post a notice: off the main thread.
  hookThreads_.start([this] {
    if (!settings_.beforeClose()) queue_->post([this] { endApplication(); });
  });
}

void GtkShell::endApplication() {
  if (ending_) return;
  ending_ = true;
  closeWindow();
  g_application_quit(G_APPLICATION(app_));
}

// The one teardown, whichever way the application ends (a quit, or the main
// loop ending under it); a second call finds nothing left to do.
void GtkShell::closeWindow() {
  if (reloadSource_ != 0) {
    g_source_remove(reloadSource_);
    reloadSource_ = 0;
  }
  if (server_) server_->close();
  tray_.reset();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    stack_ = nullptr;
    notice_ = nullptr;
  }
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && sameOrigin(uri)) return FALSE;
  // The web view stays on the app's own page and opens no windows; a web
  // link that the user followed goes to the browser instead.
  if (webkit_navigation_action_is_user_gesture(action) && uri != nullptr) static_cast<GtkShell*>(self)->openExternal(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A web process that dies at every start would otherwise be reloaded in a
// tight loop: each reload waits longer, and the user is told what happens.
void GtkShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->ending_ || shell->reloadSource_ != 0) return;
  auto next = shell->backoff_.crashed(ReloadBackoff::Clock::now());
  const auto ms = next.wait.count();
  log::line(std::string(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web process exceeded its memory limit"
                                                                           : "web process ended unexpectedly") +
            "; reloading in " + std::to_string(ms) + " ms" + (next.notice ? " (notice shown)" : ""));
  const std::string when = std::to_string((ms + 999) / 1000) + " 秒";
  if (next.notice) {
    shell->showNotice("页面已连续 " + std::to_string(next.failuresInARow) + " 次意外退出，" + when +
                      "后自动再试。\n\n出租不受影响，仍在后台运行。\n可以试试：关闭占用内存多的程序；"
                      "从菜单退出 Orvane 后重新打开；仍不行就重启电脑。");
  } else {
    shell->showNotice("页面意外退出，" + when + "后重新加载…");
  }
  shell->reloadSource_ = g_timeout_add(static_cast<guint>(ms), onReloadDue, shell);
}

gboolean GtkShell::onReloadDue(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->reloadSource_ = 0;
  if (!shell->ending_ && shell->view_ != nullptr) webkit_web_view_load_uri(shell->view_, kHome);
  return G_SOURCE_REMOVE;
}

void GtkShell::showNotice(const std::string& text) {
  if (stack_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(notice_), text.c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "notice");
}

void GtkShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) shell->pageReady_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load cut short by its web process's death also finishes: the notice stays.
  if (shell->reloadSource_ != 0) return;
  shell->backoff_.loaded(ReloadBackoff::Clock::now());
  if (shell->stack_ != nullptr) gtk_stack_set_visible_child_name(GTK_STACK(shell->stack_), "page");
  if (shell->settings_.probe) log::line("probe: page loaded monotonic_ms=" + std::to_string(monotonicMs()));
  // The page's script runs at the end of its body, so it has subscribed by now.
  shell->pageReady_ = true;
  // Start-up's garbage (page parsing on this side, TLS set-up) goes now.
  g_timeout_add_seconds(2, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
  if (!shell->settings_.probeScript.empty() && !shell->probeScriptRan_) {
    shell->probeScriptRan_ = true;
    webkit_web_view_evaluate_javascript(view, shell->settings_.probeScript.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  auto held = std::move(shell->heldEvents_);
  shell->heldEvents_.clear();
  for (const auto& [name, json] : held) deliverEvent(view, name, json);
}

void QueuedContext::emitEvent(const std::string& name, const std::string& jsonData) {
  queue_->post([shell = shell_, name, jsonData] { shell->deliver(name, jsonData); });
}
void QueuedContext::statusChanged(const agent::Status&, bool paused) {
  queue_->post([shell = shell_, paused] { shell->trayPaused(paused); });
}
void QueuedContext::showWindow() {
  queue_->post([shell = shell_] { shell->show(); });
}
void QueuedContext::unminimiseWindow() {
  queue_->post([shell = shell_] { shell->unminimise(); });
}
void QueuedContext::minimiseWindow() {
  queue_->post([shell = shell_] { shell->minimise(); });
}
void QueuedContext::quitApp() {
  queue_->post([shell = shell_] { shell->endApplication(); });
}
void QueuedContext::notify(const std::string& title, const std::string& subtitle, const std::string& body) {
  queue_->post([shell = shell_, title, subtitle, body] { shell->postNotification(title, subtitle, body); });
}

}  // namespace

std::optional<std::string> runShell(const ShellSettings& settings) {
  GtkShell shell(settings);
  return shell.run();
}

}  // namespace orvane::shell
