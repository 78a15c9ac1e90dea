#include "tray/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "tray/desktop.h"
#include "tray/gtk/tray_host.h"
#include "tray/icon.h"

namespace murkle::tray {

namespace {

constexpr const char* kIconName = "murkle-tray";

// The thread that runs GTK: set once by run(), before any item exists.
std::atomic<std::thread::id> gtkThread;

// Runs fn on the GTK thread: at once when the caller is that thread, otherwise queued
// to its loop in call order. Another thread never runs fn itself, not even while the
// loop is not running yet (GLib's invoke would do that, racing the GTK thread).
void onMain(std::function<void()> fn) {
  if (std::this_thread::get_id() == gtkThread.load()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// GTK wants valid UTF-8 in every label.
std::string validUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

// Window buttons read like menu entries: text on the left. GTK may replace the
// label when the text changes, so this is applied after every change.
void leftAlign(GtkWidget* button) {
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); GTK_IS_LABEL(label)) {
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  }
}

// One menu entry and its twin button in the window shown when no tray host runs.
class GtkItem : public MenuItem {
 public:
  GtkWidget* menuItem = nullptr;
  GtkWidget* button = nullptr;
  GtkWidget* submenu = nullptr;

  void setTitle(const std::string& title) override {
    onMain([this, t = validUtf8(title)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(menuItem), t.c_str());
      gtk_button_set_label(GTK_BUTTON(button), t.c_str());
      leftAlign(button);
    });
  }
  void disable() override {
    onMain([this] {
      gtk_widget_set_sensitive(menuItem, FALSE);
      gtk_widget_set_sensitive(button, FALSE);
    });
  }
  void hide() override {
    onMain([this] {
      gtk_widget_hide(menuItem);
      gtk_widget_hide(button);
    });
  }
  void show() override {
    onMain([this] {
      gtk_widget_show(menuItem);
      gtk_widget_show(button);
    });
  }
};

void onActivate(GtkWidget*, gpointer item) { static_cast<GtkItem*>(item)->clicks().click(); }

}  // namespace

struct GtkTray::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* window = nullptr;  // the menu as buttons, for sessions without a tray
  GtkWidget* box = nullptr;
  std::vector<std::unique_ptr<GtkItem>> items;
  std::string iconFile;
};

GtkTray::GtkTray() : state_(std::make_unique<State>()) {}

GtkTray::~GtkTray() = default;

void GtkTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  gtkThread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  State& s = *state_;
  s.menu = gtk_menu_new();
  s.indicator = app_indicator_new(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), "Murkle sync");
  gtk_window_set_default_size(GTK_WINDOW(s.window), 380, -1);
  s.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_set_border_width(GTK_CONTAINER(s.box), 8);
  gtk_container_add(GTK_CONTAINER(s.window), s.box);
  gtk_widget_show(s.box);
  // Without a tray the window is the whole interface: closing it ends the tray.
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);

  onReady();
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));

  if (!trayHostPresent()) {
    std::cerr << "murkle-tray: no system tray is running, so the tray icon cannot be shown; "
                 "the menu is in the \"Murkle sync\" window instead\n";
    if (!s.iconFile.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(s.window), s.iconFile.c_str(), nullptr);
    gtk_widget_show(s.window);
    desktopNotify("Murkle sync", "No system tray is running, so the menu is shown in a window.");
  }
  gtk_main();
  if (onExit) onExit();
}

void GtkTray::setIcon(const Bytes& ico) {
  // The indicator loads icons by name from a folder: the 48-pixel image (or the
  // largest there is) goes to a per-user cache folder.
  std::vector<IcoImage> images;
  try {
    images = icoPngImages(ico);
  } catch (const std::exception& e) {
    std::cerr << "murkle-tray: " << e.what() << "\n";
    return;
  }
  if (images.empty()) return;
  const IcoImage* pick = &images.front();
  for (const auto& img : images) {
    if (img.width == 48 || (pick->width != 48 && img.width > pick->width)) pick = &img;
  }
  std::string dir = joinPath(joinPath(g_get_user_cache_dir(), "murkle"), "tray-icon");
  std::string file = joinPath(dir, std::string(kIconName) + ".png");
  try {
    makeDirs(dir, 0755);
    writeFileAtomic(file, toString(pick->png), 0644);
  } catch (const std::exception& e) {
    std::cerr << "murkle-tray: write icon: " << e.what() << "\n";
    return;
  }
  onMain([this, dir, file] {
    state_->iconFile = file;
    app_indicator_set_icon_theme_path(state_->indicator, dir.c_str());
    app_indicator_set_icon_full(state_->indicator, kIconName, "Murkle sync");
    gtk_window_set_icon_from_file(GTK_WINDOW(state_->window), file.c_str(), nullptr);
  });
}

void GtkTray::setTooltip(const std::string& text) {
  onMain([this, t = validUtf8(text)] {
    app_indicator_set_title(state_->indicator, t.c_str());
    gtk_window_set_title(GTK_WINDOW(state_->window), t.c_str());
  });
}

MenuItem* GtkTray::addItem(const std::string& title, const std::string& tooltip) {
  return addSubItem(nullptr, title, tooltip);
}

MenuItem* GtkTray::addSubItem(MenuItem* parent, const std::string& title, const std::string& tooltip) {
  auto owned = std::make_unique<GtkItem>();
  GtkItem* item = owned.get();
  auto* parentItem = static_cast<GtkItem*>(parent);
  state_->items.push_back(std::move(owned));
  onMain([this, item, parentItem, t = validUtf8(title), tip = validUtf8(tooltip)] {
    item->menuItem = gtk_menu_item_new_with_label(t.c_str());
    item->button = gtk_button_new_with_label(t.c_str());
    gtk_button_set_relief(GTK_BUTTON(item->button), GTK_RELIEF_NONE);
    leftAlign(item->button);
    if (!tip.empty()) {
      gtk_widget_set_tooltip_text(item->menuItem, tip.c_str());
      gtk_widget_set_tooltip_text(item->button, tip.c_str());
    }
    g_signal_connect(item->menuItem, "activate", G_CALLBACK(onActivate), item);
    g_signal_connect(item->button, "clicked", G_CALLBACK(onActivate), item);
    if (parentItem != nullptr) {
      if (parentItem->submenu == nullptr) {
        parentItem->submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(parentItem->menuItem), parentItem->submenu);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(parentItem->submenu), item->menuItem);
      gtk_widget_set_margin_start(item->button, 24);
    } else {
      gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), item->menuItem);
    }
    gtk_box_pack_start(GTK_BOX(state_->box), item->button, FALSE, FALSE, 0);
    gtk_widget_show(item->menuItem);
    gtk_widget_show(item->button);
  });
  return item;
}

void GtkTray::addSeparator() {
  onMain([this] {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), sep);
    gtk_widget_show(sep);
    GtkWidget* line = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_pack_start(GTK_BOX(state_->box), line, FALSE, FALSE, 4);
    gtk_widget_show(line);
  });
}

void GtkTray::quit() {
  onMain([] { gtk_main_quit(); });
}

}  // namespace murkle::tray
