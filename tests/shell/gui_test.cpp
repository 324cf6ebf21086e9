// The desktop program under Xvfb, against the loopback simulator: window
// settings, the relay coming online with the page told, single instance,
// close-to-minimise, Ctrl-Q, and the fatal start without a display.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "gui_support.h"
#include "notification_host.h"
#include "sim_process.h"
#include "tray_host.h"

namespace orvane::testing {
namespace {

const std::string kApp = ORVANE_GUI_APP;
const std::string kShots = ORVANE_SCREENSHOT_DIR;
const std::string kTitle = "Orvane — 算力共享";
const std::string kHideSubtitle = "窗口已收起，仍在后台出租";
constexpr const char* kToken = "agent-token-demo";

// A window manager, so that minimising, restoring and size limits behave as
// on a desktop. Xvfb alone has none.
class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) return;
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                         ChildOptions());
    // Give it the screen before the first window maps. It ends at once when
    // another manager holds this display (two runs sharing one Xvfb): say
    // so, instead of failing later on windows nobody manages.
    bool ready = wm_->waitFor(
        [&] {
          return wm_->exited() ||
                 run("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1").find("window id") != std::string::npos;
        },
        60s);
    if (!ready || wm_->exited())
      FAIL() << "the window manager did not take the display " << std::getenv("DISPLAY") << ": " << wm_->err();
  }
  void TearDown() override { wm_.reset(); }

 private:
  std::unique_ptr<ChildProcess> wm_;
};

const auto* const kWindowManager = ::testing::AddGlobalTestEnvironment(new WindowManager);

// The page's web process among the children of `app`, or 0.
pid_t webProcessOf(pid_t app) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read from its end.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == app && comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') return std::stoi(line.substr(0, open));
  }
  return 0;
}

nlohmann::json getJson(const std::string& url) {
  auto reply = httpGet(url);
  if (reply.status != 200) return nlohmann::json();
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// A page script for the keyboard tests: reports the visible view, the focused
// element, its value and selection whenever they change, as "probe: event
// page" lines, so that each key is sent once the page has acted on the last.
const std::string kPageWatcher = R"JS((() => {
  let last = '';
  const look = () => {
    const view = ['loading', 'step1', 'step2', 'main'].filter((v) => {
      const e = document.getElementById(v);
      return e && !e.classList.contains('hidden');
    }).join(',');
    const a = document.activeElement;
    let sel = null;
    try { if (typeof a.selectionStart === 'number') sel = [a.selectionStart, a.selectionEnd]; } catch (e) {}
    const json = JSON.stringify({ view, focus: a && a.id ? a.id : (a ? a.tagName : ''),
                                  value: a && typeof a.value === 'string' ? a.value : '', sel });
    if (json === last) return;
    last = json;
    window.webkit.messageHandlers.orvaneProbe.postMessage(JSON.stringify({ name: 'page', listeners: 0, data: json }));
  };
  look();
  setInterval(look, 40);
})())JS";

// What the watcher last reported, or an empty object.
nlohmann::json pageState(const AppProcess& app) {
  const std::string tag = "probe: event page listeners=0 data=";
  std::string log = app.log();
  auto at = log.rfind(tag);
  if (at == std::string::npos) return nlohmann::json::object();
  at += tag.size();
  return nlohmann::json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
}

// Waits until the page's state has every member of `expected`.
::testing::AssertionResult pageSays(const AppProcess& app, const nlohmann::json& expected) {
  auto matches = [&] {
    auto state = pageState(app);
    if (!state.is_object()) return false;
    for (const auto& [key, value] : expected.items())
      if (!state.contains(key) || state[key] != value) return false;
    return true;
  };
  if (waitUntil(matches)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "page never showed " << expected.dump() << "; last " << pageState(app).dump();
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    std::filesystem::create_directories(kShots);
  }

  std::unique_ptr<AppProcess> launch(const TempHome& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--upstream", sim.providerUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<AppProcess>(kApp, args, home.path());
  }

  // The app's main window, once it is mapped.
  unsigned long mainWindow(AppProcess& app) {
    std::vector<unsigned long> windows;
    waitUntil([&] {
      windows = visibleWindowsOf(app.pid());
      return !windows.empty() || !app.running();
    });
    if (windows.empty()) ADD_FAILURE() << "no window; log:\n" << app.log();
    return windows.empty() ? 0 : windows.front();
  }

  std::string windowState(unsigned long w) {
    std::string out = xprop(w, "WM_STATE");
    auto at = out.find("window state: ");
    if (at == std::string::npos) return out;
    return out.substr(at + 14, out.find('\n', at) - at - 14);
  }

  bool tunnelOpen() { return getJson(sim.platformUrl() + "/_sim/tunnel/state").value("open", false); }

  size_t hellos() {
    auto got = getJson(sim.platformUrl() + "/_sim/tunnel/received?t=hello");
    return got.is_object() && got["frames"].is_array() ? got["frames"].size() : 0;
  }

  void keys(unsigned long w, const std::string& combo) {
    run("xdotool windowactivate --sync " + std::to_string(w) + " 2>&1");
    run("xdotool key --clearmodifiers " + combo + " 2>&1");
  }

  SimProcess sim;
};

// No configuration: the wizard, the window as specified, and closing ends
// the program.
TEST_F(Desktop, WizardWindowAndCloseWithoutConfiguration) {
  TempHome home;
  auto app = launch(home, {"--probe-script", kPageWatcher});
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);

  EXPECT_NE(xprop(w, "_NET_WM_NAME").find("\"" + kTitle + "\""), std::string::npos) << xprop(w, "_NET_WM_NAME");
  std::string hints = xprop(w, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 900 by 620"), std::string::npos) << hints;
  EXPECT_EQ(windowGeometry(w), "1080x740");
  // The class names the desktop entry tandemix.orvane.desktop.desktop.
  EXPECT_NE(xprop(w, "WM_CLASS").find(R"("tandemix.orvane.desktop", "tandemix.orvane.desktop")"), std::string::npos)
      << xprop(w, "WM_CLASS");

  // The window manager keeps it at the minimum size.
  run("xdotool windowsize --sync " + std::to_string(w) + " 500 400 2>&1");
  waitUntil([&] { return windowGeometry(w) != "1080x740"; }, 10s);
  EXPECT_EQ(windowGeometry(w), "900x620");
  run("xdotool windowsize --sync " + std::to_string(w) + " 1080 740 2>&1");

  ASSERT_TRUE(pageSays(*app, {{"view", "step1"}})) << app->log();
  waitUntil([&] { return windowGeometry(w) == "1080x740"; }, 10s);
  std::this_thread::sleep_for(1500ms);  // let the page paint before the picture
  EXPECT_TRUE(screenshot(kShots + "/wizard.png"));

  // The registration link goes to the desktop's browser through the bridge
  // (the test program logs instead of opening one); the page stays put.
  run("xdotool windowactivate --sync " + std::to_string(w) + " 2>&1");
  // Each view puts the focus on its first field: from the user name, the
  // password, the sign-in button, then the link.
  ASSERT_TRUE(pageSays(*app, {{"focus", "username"}})) << app->log();
  run("xdotool key --clearmodifiers Tab Tab Tab Return 2>&1");
  EXPECT_TRUE(app->waitLog("probe: open url accepted http")) << app->log();
  std::this_thread::sleep_for(500ms);
  std::string log = app->log();
  EXPECT_EQ(log.find("probe: page loaded"), log.rfind("probe: page loaded")) << log;

  requestClose(w);
  EXPECT_EQ(app->waitExit(), 0) << app->log();
  EXPECT_EQ(hellos(), 0u);
}

// A complete configuration: the relay comes online and the page hears of it;
// a second launch hands over; closing minimises and keeps the relay; Ctrl-Q
// ends the program and the tunnel.
TEST_F(Desktop, RelayRunsThroughCloseAndEndsWithQuit) {
  TempHome home;
  home.writeConfig(sim.platformUrl(), kToken, "demo-provider-key.sample", "demo");
  // Notifications as the desktop's notification service would receive them.
  const std::string notices = home.path() + "/notifications.log";
  AppProcess monitor("/bin/sh",
                     {"-c", "exec dbus-monitor --session \"interface='org.freedesktop.Notifications'\" "
                            "\"interface='org.gtk.Notifications'\" > '" + notices + "'"},
                     home.path());
  auto noticeCount = [&] {
    std::ifstream f(notices);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (auto at = text.find("Orvane 仍在后台出租"); at != std::string::npos; at = text.find("Orvane 仍在后台出租", at + 1)) ++n;
    return std::make_pair(n, text);
  };
  auto app = launch(home);
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);

  ASSERT_TRUE(waitUntil([&] { return hellos() >= 1; })) << app->log();
  ASSERT_TRUE(waitUntil([&] { return tunnelOpen(); }));
  // The "status" event that says online reached a subscriber in the page.
  std::regex delivered(R"(probe: event status listeners=[1-9][0-9]* data=\{"online":true)");
  ASSERT_TRUE(waitUntil([&] { return std::regex_search(app->log(), delivered); })) << app->log();
  std::this_thread::sleep_for(2500ms);  // a statistics poll fills the dashboard
  EXPECT_TRUE(screenshot(kShots + "/dashboard.png"));

  // Second launch: exits 0, one instance and one window remain.
  {
    AppProcess second(kApp, {"--upstream", sim.providerUrl()}, home.path());
    EXPECT_EQ(second.waitExit(), 0) << second.log();
    EXPECT_TRUE(visibleWindowsOf(second.pid()).empty());
  }
  EXPECT_TRUE(app->running());
  EXPECT_EQ(visibleWindowsOf(app->pid()).size(), 1u);

  // Close: minimised, still running, relay still up, same connection.
  requestClose(w);
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Iconic"; })) << windowState(w);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(tunnelOpen());
  EXPECT_EQ(hellos(), 1u);
  EXPECT_TRUE(waitUntil([&] { return noticeCount().first == 1; })) << noticeCount().second;
  EXPECT_NE(noticeCount().second.find(kHideSubtitle), std::string::npos) << noticeCount().second;
  // The notice names the desktop entry and has a default action (a click on
  // its body); the server invokes it through the application's bus name,
  // and it brings the window back.
  std::regex defaultAction(R"(array \[\s*string "default")");
  EXPECT_TRUE(std::regex_search(noticeCount().second, defaultAction)) << noticeCount().second;
  std::regex entry(R"("desktop-entry"\s*variant\s*string "tandemix.orvane.desktop")");
  EXPECT_TRUE(std::regex_search(noticeCount().second, entry)) << noticeCount().second;
  run("gdbus call --session --dest tandemix.orvane.desktop --object-path /tandemix/orvane/desktop"
      " --method org.freedesktop.Application.ActivateAction show-window [] {} 2>&1");
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Normal"; })) << windowState(w);
  requestClose(w);
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Iconic"; })) << windowState(w);

  // A second launch brings it back.
  {
    AppProcess second(kApp, {"--upstream", sim.providerUrl()}, home.path());
    EXPECT_EQ(second.waitExit(), 0) << second.log();
  }
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Normal"; })) << windowState(w);

  // Closing again minimises again, without a second notice.
  requestClose(w);
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Iconic"; })) << windowState(w);
  EXPECT_TRUE(app->running());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(noticeCount().first, 1u);

  // Back from the window manager's side, then Ctrl-Q ends everything even
  // with the configuration complete.
  run("xdotool windowactivate --sync " + std::to_string(w) + " 2>&1");
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Normal"; })) << windowState(w);
  keys(w, "ctrl+q");
  EXPECT_EQ(app->waitExit(), 0) << app->log();
  EXPECT_TRUE(waitUntil([&] { return !tunnelOpen(); }));
}

// The wizard driven from the keyboard, as a person would: the editing keys
// of the focused field work (select all, copy, and paste through the page's
// own paste), sign-in, the key, and the relay comes online. Each key goes
// once the page has done what the last one asked.
TEST_F(Desktop, WizardFromTheKeyboardToARunningRelay) {
  TempHome home;
  home.writeConfig(sim.platformUrl(), "", "", "");  // signs in to the simulator
  auto app = launch(home, {"--probe-script", kPageWatcher});
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(pageSays(*app, {{"view", "step1"}})) << app->log();
  run("xdotool windowactivate --sync " + std::to_string(w) + " 2>&1");
  auto key = [](const std::string& keys) { run("xdotool key --clearmodifiers " + keys + " 2>&1"); };
  auto type = [](const std::string& text) { run("xdotool type --delay 20 '" + text + "' 2>&1"); };

  // User name (the view's first field has the focus): typed, replaced
  // through Ctrl-A, then copied with Ctrl-C and pasted into the password
  // field with Ctrl-V.
  ASSERT_TRUE(pageSays(*app, {{"focus", "username"}}));
  type("nobody");
  ASSERT_TRUE(pageSays(*app, {{"value", "nobody"}}));
  key("ctrl+a");
  ASSERT_TRUE(pageSays(*app, {{"sel", {0, 6}}}));
  type("demo");
  ASSERT_TRUE(pageSays(*app, {{"value", "demo"}, {"sel", {4, 4}}}));
  key("ctrl+a ctrl+c Tab");
  ASSERT_TRUE(pageSays(*app, {{"focus", "password"}}));
  key("ctrl+v");
  ASSERT_TRUE(pageSays(*app, {{"focus", "password"}, {"value", "demo"}})) << app->log();
  key("Return");

  auto logins = [&] {
    std::vector<std::string> bodies;
    auto state = getJson(sim.platformUrl() + "/_sim/account/state");
    if (state.is_object() && state["requests"].is_array())
      for (auto& r : state["requests"])
        if (r.value("route", "") == "login") bodies.push_back(r.value("body", ""));
    return bodies;
  };
  ASSERT_TRUE(waitUntil([&] { return logins().size() == 1; })) << app->log();
  EXPECT_EQ(logins()[0], R"({"password":"demo","username":"demo"})");

  // The wrong password is refused, the field keeps the focus; the right one
  // signs in.
  ASSERT_TRUE(app->waitLog("probe: request POST /ipc/Login 200")) << app->log();
  key("ctrl+a");
  ASSERT_TRUE(pageSays(*app, {{"focus", "password"}, {"sel", {0, 4}}}));
  type("demo-pass");
  ASSERT_TRUE(pageSays(*app, {{"value", "demo-pass"}}));
  key("Return");
  ASSERT_TRUE(waitUntil([&] { return logins().size() == 2; })) << app->log();
  ASSERT_TRUE(pageSays(*app, {{"view", "step2"}})) << app->log();

  // Step 2: the key (its box has the focus), saved with Ctrl-Enter.
  ASSERT_TRUE(pageSays(*app, {{"focus", "officialKey"}}));
  type("demo.key");
  ASSERT_TRUE(pageSays(*app, {{"value", "demo.key"}}));
  key("ctrl+Return");
  ASSERT_TRUE(app->waitLog("probe: request POST /ipc/SaveKey 200")) << app->log();
  ASSERT_TRUE(waitUntil([&] { return hellos() >= 1; })) << app->log();
  std::regex delivered(R"(probe: event status listeners=[1-9][0-9]* data=\{"online":true)");
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(app->log(), delivered); })) << app->log();

  std::ifstream saved(home.path() + "/.tandemix/desktop.json");
  std::string config((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(config.find("\"official_key\": \"demo.key\""), std::string::npos) << config;
  ASSERT_TRUE(pageSays(*app, {{"view", "main"}})) << app->log();
  std::this_thread::sleep_for(1500ms);  // let the dashboard paint before the picture
  EXPECT_TRUE(screenshot(kShots + "/after-wizard.png"));

  keys(w, "ctrl+q");
  EXPECT_EQ(app->waitExit(), 0) << app->log();
}

// The menus from the keyboard: Edit → Select All acts on the focused field,
// 编辑 → 全选 changes nothing.
TEST_F(Desktop, EditMenuActsOnTheFocusedField) {
  TempHome home;
  home.writeConfig(sim.platformUrl(), "", "", "");
  auto app = launch(home, {"--probe-script", kPageWatcher});
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(pageSays(*app, {{"view", "step1"}})) << app->log();
  run("xdotool windowactivate --sync " + std::to_string(w) + " 2>&1");
  // F10 opens the first menu; Up wraps round to a menu's last items. GTK
  // handles the keys in order, and F10 has taken the keyboard for the menu
  // before the next one is read.
  auto menu = [](const std::string& keys) { run("xdotool key --clearmodifiers --delay 150 F10 " + keys + " 2>&1"); };
  auto type = [](const std::string& text) { run("xdotool type --delay 20 '" + text + "' 2>&1"); };

  ASSERT_TRUE(pageSays(*app, {{"focus", "username"}}));
  type("hello world");
  ASSERT_TRUE(pageSays(*app, {{"value", "hello world"}, {"sel", {11, 11}}}));
  menu("Right Right Up Up Return");  // Edit → Select All
  ASSERT_TRUE(pageSays(*app, {{"focus", "username"}, {"sel", {0, 11}}}));
  type("demo");
  ASSERT_TRUE(pageSays(*app, {{"value", "demo"}, {"sel", {4, 4}}}));
  menu("Right Up Return");  // 编辑 → 全选
  type("X");
  ASSERT_TRUE(pageSays(*app, {{"focus", "username"}, {"value", "demoX"}}));
  run("xdotool key --clearmodifiers Tab 2>&1");
  ASSERT_TRUE(pageSays(*app, {{"focus", "password"}}));
  type("pw");
  ASSERT_TRUE(pageSays(*app, {{"value", "pw"}}));
  run("xdotool key --clearmodifiers Return 2>&1");

  nlohmann::json state;
  ASSERT_TRUE(waitUntil([&] {
    state = getJson(sim.platformUrl() + "/_sim/account/state");
    return state.is_object() && state["requests"].is_array() && !state["requests"].empty();
  })) << app->log();
  EXPECT_EQ(state["requests"][0].value("body", ""), R"({"password":"pw","username":"demoX"})");
}

// Ctrl-Q during a sign-in that never gets an answer (the platform accepts and
// stays silent, far within the stall limit): the sign-in is cancelled, every
// thread is joined and main returns. A quit that waited for the sign-in would
// take the whole 600 s stall limit; the wait allows a tenth of that.
TEST_F(Desktop, QuitDuringAHangingSignInEndsCleanly) {
  StalledServer stalled;
  TempHome home;
  home.writeConfig(stalled.origin(), "", "", "");
  const std::string script = R"JS(fetch('/ipc/Login', {method: 'POST',
      headers: {'content-type': 'application/json'}, body: JSON.stringify(['demo', 'demo-pass'])}))JS";
  AppProcess app(kApp, {"--upstream", sim.providerUrl(), "--probe-script", script, "--stall-seconds", "600"},
                 home.path());
  unsigned long w = mainWindow(app);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitUntil([&] { return stalled.accepted() == 1; })) << app.log();
  keys(w, "ctrl+q");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.waitExit(60s), 0) << app.log();
  // How long it took goes to the test's report, not into a pass or fail.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("quit_ms", static_cast<int>(took.count()));
  std::printf("quit took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(app.waitLog("probe: main returns")) << app.log();
  EXPECT_EQ(app.log().find("still running"), std::string::npos) << app.log();
}

// The page's web process killed again and again: each reload waits longer,
// the third death in a row puts the plain message in the page's place, and
// a web process that lives brings the page back.
TEST_F(Desktop, AWebProcessThatKeepsDyingIsReloadedWithPauses) {
  TempHome home;
  AppProcess app(kApp, {"--upstream", sim.providerUrl(), "--reload-first-ms", "300"}, home.path());
  ASSERT_NE(mainWindow(app), 0u);
  ASSERT_TRUE(app.waitLog("probe: page loaded")) << app.log();
  const char* expected[] = {"reloading in 300 ms\n", "reloading in 600 ms\n", "reloading in 1200 ms (notice shown)\n"};
  // Each death comes once the reloaded page is up (a web process killed
  // while WebKit still sets it up takes the whole program down with it); the
  // page has not stayed up long enough to count as working again.
  std::size_t from = 0;
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(waitUntil([&] { return app.log().find("probe: page loaded", from) != std::string::npos; }))
        << app.log();
    pid_t web = webProcessOf(app.pid());
    ASSERT_GT(web, 0) << app.log();
    kill(web, SIGKILL);
    const std::string said = std::string("web process ended unexpectedly; ") + line;
    ASSERT_TRUE(app.waitLog(said)) << app.log();
    from = app.log().find(said);
  }
  EXPECT_TRUE(screenshot(kShots + "/web-process-notice.png"));
  // Left alone, the next web process loads the page again.
  EXPECT_TRUE(waitUntil([&] { return app.log().find("probe: page loaded", from) != std::string::npos; }))
      << app.log();
  EXPECT_EQ(app.log().find("reloading in 2400 ms"), std::string::npos) << app.log();
}

// The status icon: it registers with the tray host, and its three items
// show the window, pause and resume the relay, and quit.
TEST_F(Desktop, TrayIconActs) {
  TrayHost host;
  TempHome home;
  home.writeConfig(sim.platformUrl(), kToken, "demo-provider-key.sample", "demo");
  auto app = launch(home);
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitUntil([&] { return !host.items().empty(); })) << app->log();
  auto item = host.items().front();
  EXPECT_EQ(host.property(item, "Id"), "tandemix.orvane.desktop");
  EXPECT_EQ(host.property(item, "Title"), "Orvane");
  EXPECT_EQ(host.property(item, "IconName"), "orvane");
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& e : host.menu(item)) out.push_back(e.separator ? "--" : e.label);
    return out;
  };
  using Labels = std::vector<std::string>;
  EXPECT_EQ(labels(), (Labels{"显示 Orvane", "暂停出租", "--", "退出 Orvane"}));
  ASSERT_TRUE(waitUntil([&] { return tunnelOpen(); })) << app->log();

  // 显示 Orvane brings a closed window back.
  requestClose(w);
  ASSERT_TRUE(waitUntil([&] { return windowState(w) == "Iconic"; })) << windowState(w);
  ASSERT_TRUE(host.click(item, "显示 Orvane"));
  EXPECT_TRUE(waitUntil([&] { return windowState(w) == "Normal"; })) << windowState(w);

  // 暂停出租: the relay stops, the page hears of it, the item turns into 恢复出租.
  ASSERT_TRUE(host.click(item, "暂停出租"));
  EXPECT_TRUE(waitUntil([&] { return !tunnelOpen(); }));
  EXPECT_TRUE(app->waitLog(R"(data={"online":false,"detail":"已暂停出租")")) << app->log();
  EXPECT_TRUE(waitUntil([&] { return labels() == Labels{"显示 Orvane", "恢复出租", "--", "退出 Orvane"}; }))
      << ::testing::PrintToString(labels());
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(screenshot(kShots + "/paused-from-tray.png"));

  // 恢复出租: a fresh relay connects.
  ASSERT_TRUE(host.click(item, "恢复出租"));
  EXPECT_TRUE(waitUntil([&] { return hellos() == 2 && tunnelOpen(); })) << app->log();
  EXPECT_TRUE(waitUntil([&] { return labels() == Labels{"显示 Orvane", "暂停出租", "--", "退出 Orvane"}; }))
      << ::testing::PrintToString(labels());

  // 退出 Orvane ends everything.
  ASSERT_TRUE(host.click(item, "退出 Orvane"));
  EXPECT_EQ(app->waitExit(), 0) << app->log();
  EXPECT_TRUE(waitUntil([&] { return !tunnelOpen(); }));
}

// The plan's notices as a notification server sees them: a resume takes the
// place of the pause it ends, and neither takes that of the notice that the
// window went on in the background.
TEST_F(Desktop, ThePlansResumeTakesThePlaceOfItsPause) {
  NotificationHost server;
  TempHome home;
  home.writeConfig(sim.platformUrl(), kToken, "demo-provider-key.sample", "demo");
  const std::string plan = home.path() + "/.tandemix/plan.json";
  auto writePlan = [&](const std::string& hours) {
    std::ofstream(plan + ".tmp") << R"({"hours":[)" << hours << R"(],"zone":"UTC"})";
    std::filesystem::rename(plan + ".tmp", plan);
  };
  // Hours that are closed now, whatever the time: the hour before last.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char closed[32];
  std::snprintf(closed, sizeof closed, R"("%02d:00-%02d:00")", (utc.tm_hour + 22) % 24, (utc.tm_hour + 23) % 24);
  writePlan(closed);
  auto noticeOf = [&](const std::string& summary) {
    for (const auto& n : server.notices()) {
      if (n.summary == summary) return n;
    }
    return NotificationHost::Notice{};
  };

  auto app = launch(home);
  unsigned long w = mainWindow(*app);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitUntil([&] { return noticeOf("Orvane 已暂停出租").id != 0; })) << app->log();
  requestClose(w);
  ASSERT_TRUE(waitUntil([&] { return noticeOf("Orvane 仍在后台出租").id != 0; })) << app->log();
  writePlan("");  // any hour
  ASSERT_TRUE(waitUntil([&] { return noticeOf("Orvane 已恢复出租").id != 0; })) << app->log();

  EXPECT_EQ(noticeOf("Orvane 已暂停出租").replaces, 0u);
  EXPECT_EQ(noticeOf("Orvane 仍在后台出租").replaces, 0u);
  EXPECT_EQ(noticeOf("Orvane 已恢复出租").replaces, noticeOf("Orvane 已暂停出租").id);
  kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->waitExit(), 0) << app->log();
}

// Twenty sign-ins against a platform that accepts and never answers: they
// wait apart from the page's other calls, so status and pause still answer
// at once and 退出 ends the program.
TEST_F(Desktop, HangingSignInsLeaveTheOtherCallsFree) {
  StalledServer stalled;
  TempHome home;
  home.writeConfig(stalled.origin(), "", "", "");
  const std::string script = R"JS((async () => {
    const call = (name, args) => fetch('/ipc/' + name, {method: 'POST',
        headers: {'content-type': 'application/json'}, body: JSON.stringify(args || [])});
    for (let i = 0; i < 20; i++) call('Login', ['demo', 'pass-' + i]);
    await new Promise((r) => setTimeout(r, 3000));
    await call('GetStatus');
    await call('Pause');
    await call('Quit');
  })())JS";
  // The stall limit is far beyond the test: no sign-in may end by itself.
  AppProcess app(kApp, {"--upstream", sim.providerUrl(), "--probe-script", script, "--stall-seconds", "600"},
                 home.path());
  ASSERT_NE(mainWindow(app), 0u);
  EXPECT_TRUE(waitUntil([&] { return stalled.accepted() == 20; })) << stalled.accepted() << "\n" << app.log();
  EXPECT_TRUE(app.waitLog("probe: request POST /ipc/GetStatus 200")) << app.log();
  EXPECT_TRUE(app.waitLog("probe: request POST /ipc/Pause 200")) << app.log();
  EXPECT_EQ(app.waitExit(), 0) << app.log();
  EXPECT_EQ(app.log().find("/ipc/Login 200"), std::string::npos) << app.log();
}

TEST(DesktopWithoutDisplay, FatalLineAndExitStatusOne) {
  TempHome home;
  AppProcess app(kApp, {}, home.path(), /*withDisplay=*/false);
  EXPECT_EQ(app.waitExit(), 1);
  std::regex fatal(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*cannot open display)");
  EXPECT_TRUE(std::regex_search(app.log(), fatal)) << app.log();
}

}  // namespace
}  // namespace orvane::testing
