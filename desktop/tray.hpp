// The tray icon and its menu, on the desktop's status-notifier host (where there is
// none, the icon stays away quietly and the window is reached by starting the program
// again). Main thread only. Includes GTK: only for the window layer's own files.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app_shell.hpp"

namespace kestrelon::desktop {

class Tray {
 public:
  // The icon is written to a private folder of the user's runtime folder, where the host
  // reads it; the folder goes with the tray.
  static std::expected<std::unique_ptr<Tray>, std::string> create(GdkPixbuf* icon,
                                                                  TrayMenuHandler on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  static void on_item(GtkMenuItem* item, gpointer self);

  TrayMenuHandler on_menu_;
  std::filesystem::path icon_dir_;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace kestrelon::desktop
