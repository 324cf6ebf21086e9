// The program's entry: window settings, menus, and the hooks into the controller.
#include <unistd.h>
#include "common/log.h"
#include "shell/shell_settings.h"

int main() {
  using orvane::shell::MenuItem;
  orvane::shell::ShellSettings s;
  s.appId = "tandemix.orvane.desktop";
  s.title = "Orvane — 算力共享";
  s.width = 1080;
  s.height = 740;
  s.minWidth = 900;
  s.minHeight = 620;
  s.background = {0x0a, 0x0a, 0x0a, 255};
  auto nothing = [] {};
  s.menuBar = {
      MenuItem::submenu("文件", {MenuItem::action("显示主窗口", "<Primary>r", nothing), MenuItem::separator(),
                                 MenuItem::action("退出 Orvane", "<Primary>q", nothing)}),
      MenuItem::submenu("编辑", {MenuItem::action("剪切", "<Primary>x", nothing, false),
                                 MenuItem::action("复制", "<Primary>c", nothing, false),
                                 MenuItem::action("粘贴", "<Primary>v", nothing, false),
                                 MenuItem::action("全选", "<Primary>a", nothing, false)}),
      MenuItem::editRole(),
  };
  s.middleware = [](orvane::app::LocalHandler next) {
    return [next](const orvane::app::LocalRequest& r) {
      if (r.path.rfind("/ipc/", 0) != 0) return next(r);
      std::string h;
      for (auto& [k, v] : r.headers) h += k + "=" + v + ";";
      orvane::log::line("EXPERIMENT " + r.method + " " + r.path + " body=" + r.body + " headers=" + h);
      orvane::app::LocalResponse resp;
      resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      resp.body = "{\"data\":{\"configured\":false}}\n";
      return resp;
    };
  };
  s.onStartup = [](orvane::app::ShellContext* ctx) {
    sleep(3);
    for (int i = 0; i < 5; ++i) ctx->emitEvent("status", "{\"online\":true,\"detail\":\"n" + std::to_string(i) + "\"}");
  };
  if (auto err = orvane::shell::runShell(s)) {
    orvane::log::line(*err);
    return 1;
  }
  return 0;
}
