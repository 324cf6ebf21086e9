// The controller behind the window: owns the relay agent (at most one at a
// time), answers the page's calls and decides what closing the window does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "app/account_client.h"
#include "app/error.h"
#include "app/shell_context.h"
#include "orvane/settings.h"

namespace orvane::app {

// What the wizard needs at load.
struct Step0Info {
  bool Configured = false;
  std::string Username;
  std::string Server;
  bool HasKey = false;
};
std::string step0InfoJson(const Step0Info& info);

// The two fixed statuses of the controller.
agent::Status notStartedStatus();
agent::Status pausedStatus();

// Everything tests replace; the defaults are what ships.
struct AppOptions {
  agent::Options agent;
  // How long a stop waits for the agent's Run to return.
  std::chrono::milliseconds stopWait{3000};
  // Sign-in's default platform and the start-up migration of legacy servers.
  std::string defaultServer = settings::kDefaultServer;
  std::string legacyServerDomain = settings::kLegacyServerDomain;
  // Statistics limit; its defaultServer is taken from above.
  AccountOptions account;
  // Opens a console link; the shell passes the desktop's opener. Without one,
  // http and https links go to the desktop's default opener tool.
  UrlOpener openUrl;
  // Reads the clipboard's text; empty means the platform's clipboard tool.
  std::function<std::string()> readClipboard;
  // Registers the login item; empty means RegisterAutostart().
  std::function<Error()> registerAutostart;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  // Stops a running agent and joins every agent thread. The ShellContext given
  // to startup must stay valid until then: a given-up agent may still publish.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(ShellContext* ctx);
  void shutdown();
  // The window-close decision: true keeps the application running (the window
  // is minimised), false lets the window close and the application end.
  bool beforeClose();

  // Page operations (through the call endpoint) and menu actions.
  Step0Info GetInfo();
  agent::Status GetStatus();
  Error SaveKey(const std::string& key);
  Error Pause();
  Error Resume();
  Error RestartAgent();
  void Quit();
  void ShowMainWindow();
  std::pair<std::string, Error> Login(const std::string& username, const std::string& password);
  std::pair<AgentStats, Error> GetStats();
  Error OpenConsole();
  // The signed-in console link, without opening it (for a browser that opens it itself).
  std::pair<std::string, Error> ConsoleLink();
  std::string ReadClipboard();

  // Signed in with a provider key saved.
  bool IsConfigured();

 private:
  struct Runner;  // one agent's Run thread and its done signal

  void startAgent(const std::string& server, const std::string& token, const std::string& key,
                  const std::string& username);
  // Takes the current agent and stop function out together (under mu_).
  std::pair<std::shared_ptr<agent::Agent>, std::function<void()>> takeAgent();
  Error resumeWith(const char* message);
  void notifyHiddenOnce();
  void emitStatus(const agent::Status& s, bool paused = false);
  void reapFinished();

  AppOptions opts_;
  AccountClient account_;

  std::atomic<ShellContext*> ctx_{nullptr};
  std::mutex opMu_;  // serialises start, stop, pause and quit
  std::mutex mu_;    // guards ag_, stopAgent_ and paused_ (never held while stopping)
  std::shared_ptr<agent::Agent> ag_;
  std::function<void()> stopAgent_;
  bool paused_ = false;
  std::atomic<bool> hideNoticePosted_{false};

  std::mutex runnersMu_;
  std::vector<std::shared_ptr<Runner>> runners_;
};

}  // namespace orvane::app
