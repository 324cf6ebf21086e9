// The shell's life: start-up, the single-instance check, the main loop, and
// the one teardown whichever way the application ends.
#include "shell/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <malloc.h>
#include <signal.h>

#include "page/page_files.h"
#include "page/replies.h"

namespace orvane::shell {

Result<void> GtkShell::run() {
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
    return fail(std::string("gtk: cannot open display: ") + (display != nullptr ? display : ""));
  }
  gdk_set_program_class(settings_.appId.c_str());  // after the start-up, which sets its own
  if (!page::pageFilesPresent()) return fail("page files: index.html is missing");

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
    return fail(std::move(why));
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Another copy runs: running activates it, and it shows its window.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    g_clear_object(&app_);
    return {};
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
  return {};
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

void QueuedContext::statusChanged(const agent::Status& status, bool paused) {
  queue_->post([shell = shell_, json = page::statusJson(status), paused] {
    shell->deliver("status", json);
    shell->trayPaused(paused);
  });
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
void QueuedContext::notify(const app::DesktopNotice& notice) {
  queue_->post([shell = shell_, notice] { shell->postNotification(notice); });
}


Result<void> runShell(const ShellSettings& settings) {
  GtkShell shell(settings);
  return shell.run();
}

}  // namespace orvane::shell
