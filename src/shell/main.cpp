// The program's entry: window settings, menus, and the hooks into the controller.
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
  if (auto err = orvane::shell::runShell(s)) {
    orvane::log::line(*err);
    return 1;
  }
  return 0;
}
