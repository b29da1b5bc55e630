// The tray icon and its menu, on the desktop's status-notifier host (where there is
// none, the icon stays away quietly: the window is reached by starting the program
// again, and closing it ends the program). Main thread only. GTK itself stays in
// tray.cpp; this header names its types only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app_shell.hpp"

// The GTK types the tray takes and keeps, declared as GTK declares them.
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GObject GObject;
typedef struct _GtkWidget GtkWidget;

namespace kestrelon::desktop {

class Tray {
 public:
  // The icon is written to a private folder of the user's runtime folder, where the host
  // reads it; the folder goes with the tray.
  static std::expected<std::unique_ptr<Tray>, std::string> create(GdkPixbuf* icon,
                                                                  TrayMenuHandler on_menu);
  ~Tray();
  Tray(const Tray&) = delete;

  // True while a tray host shows the icon: the indicator is registered with the
  // desktop's status-notifier watcher and the watcher has a host. Asks the watcher on
  // the session bus (briefly blocking).
  bool host_present() const;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  static void on_item(void* item, void* self);  // a menu item's "activate"

  TrayMenuHandler on_menu_;
  std::filesystem::path icon_dir_;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace kestrelon::desktop
