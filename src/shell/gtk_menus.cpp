// The menu bar: the program's own menus, and the Edit menu whose commands
// and speech go to the web view.
#include "shell/gtk_shell.h"

namespace orvane::shell {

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

}  // namespace orvane::shell
