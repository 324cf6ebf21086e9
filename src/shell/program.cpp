#include "shell/program.h"

#include "common/log.h"
#include "page/call_router.h"
#include "page/window_face.h"
#include "shell/desktop_services.h"
#include "shell/shell_settings.h"

namespace orvane::shell {

int runProgram(ProgramOptions options) {
  if (!options.app.desktop) options.app.desktop = std::make_shared<DesktopServices>();
  app::App controller(std::move(options.app));

  ShellSettings s;
  s.appId = "tandemix.orvane.desktop";
  s.title = "Orvane — 算力共享";
  s.width = 1080;
  s.height = 740;
  s.minWidth = 900;
  s.minHeight = 620;
  // The page's own background, so nothing light flashes before it paints.
  s.background = {0x0a, 0x0a, 0x0a, 255};

  auto showMainWindow = [&controller] { controller.ShowMainWindow(); };
  auto quit = [&controller] { controller.Quit(); };
  auto nothing = [] {};
  // The shortcuts of "编辑" are shown but left to the focused field, so that
  // cut, copy, paste (the page's own paste) and select-all keep working there.
  constexpr bool kShownOnly = false;
  s.menuBar = {
      MenuItem::submenu("文件", {MenuItem::action("显示主窗口", "<Primary>r", showMainWindow), MenuItem::separator(),
                                 MenuItem::action("退出 Orvane", "<Primary>q", quit)}),
      MenuItem::submenu("编辑", {MenuItem::action("剪切", "<Primary>x", nothing, kShownOnly),
                                 MenuItem::action("复制", "<Primary>c", nothing, kShownOnly),
                                 MenuItem::action("粘贴", "<Primary>v", nothing, kShownOnly),
                                 MenuItem::action("全选", "<Primary>a", nothing, kShownOnly)}),
      MenuItem::editRole(),
  };

  s.middleware = [&controller](app::LocalHandler pageFiles) {
    return page::makeMiddleware(controller, std::move(pageFiles));
  };
  s.onStartup = [&controller](app::ShellContext* ctx) { controller.startup(ctx); };
  s.onShutdown = [&controller] { controller.shutdown(); };
  s.beforeClose = [&controller] { return controller.beforeClose(); };
  s.onSecondLaunch = showMainWindow;
  s.onNotificationClicked = showMainWindow;
  TraySettings tray;
  tray.iconName = "orvane";
  tray.title = "Orvane";
  tray.showLabel = "显示 Orvane";
  tray.pauseLabel = "暂停出租";
  tray.resumeLabel = "恢复出租";
  tray.quitLabel = "退出 Orvane";
  tray.onShow = showMainWindow;
  // Failures (nothing to pause, an incomplete configuration) reach the page
  // through its own status display; the tray has nowhere to show them.
  tray.onPause = [&controller] { (void)controller.Pause(); };
  tray.onResume = [&controller] { (void)controller.Resume(); };
  tray.onQuit = quit;
  s.tray = std::move(tray);
  s.waitsLong = [](const std::string& path) { return page::isSlowCall(path); };
  s.probe = options.probe;
  s.probeScript = options.probeScript;
  s.reload = options.reload;

  if (auto ran = runShell(s); !ran) {
    log::line(ran.error());
    return 1;
  }
  return 0;
}

}  // namespace orvane::shell
