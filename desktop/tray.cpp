#include "desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <system_error>

#include "desktop/app_config.hpp"

namespace kestrelon::desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "kestrelon-tray";
constexpr const char* kItemKey = "kestrelon-item-id";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherAnswerMs = 1000;

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(GdkPixbuf* icon,
                                                               TrayMenuHandler on_menu) {
  if (icon == nullptr) return std::unexpected("the tray icon needs the window's icon");
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_menu_ = std::move(on_menu);

  // The host reads the icon by name from a folder of ours; only we may write there.
  std::error_code ec;
  tray->icon_dir_ = fs::path(g_get_user_runtime_dir()) /
                    ("kestrelon-tray-" + std::to_string(static_cast<long>(::getpid())));
  fs::create_directories(tray->icon_dir_, ec);
  fs::permissions(tray->icon_dir_, fs::perms::owner_all, ec);
  const fs::path icon_file = tray->icon_dir_ / (std::string(kIconName) + ".png");
  GError* err = nullptr;
  if (!gdk_pixbuf_save(icon, icon_file.c_str(), "png", &err, nullptr)) {
    std::string text = std::string("tray icon not written: ") + (err ? err->message : "");
    g_clear_error(&err);
    return std::unexpected(text);
  }

  // Without a tray host the indicator would make an old-style status icon in its place;
  // that code reads past the end of the icon theme's search path and crashes now and then.
  // The window never depends on the tray, so with no host there is simply no tray icon
  // until one appears.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  g_type_class_unref(klass);

  const std::string id(kTrayId);
  AppIndicator* indicator = app_indicator_new_with_path(
      id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_dir_.c_str());
  if (indicator == nullptr) return std::unexpected("tray icon not made");
  tray->indicator_ = G_OBJECT(indicator);
  const std::string title(kTrayTooltip);
  app_indicator_set_title(indicator, title.c_str());

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected("tray menu not made");
  tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  for (const TrayItem& item : kTrayItems) {
    const std::string text(item.text);
    GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
    if (w == nullptr) return std::unexpected("tray menu item not made: " + text);
    g_object_set_data_full(G_OBJECT(w), kItemKey, g_strndup(item.id.data(), item.id.size()),
                           g_free);
    g_signal_connect(w, "activate", G_CALLBACK(&Tray::on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    gtk_widget_show(w);
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

bool Tray::host_present() const {
  if (indicator_ == nullptr) return false;
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  if (!connected) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kWatcherAnswerMs, nullptr, nullptr);
  g_object_unref(bus);
  // A watcher that took the icon but does not say whether a host shows it is believed.
  if (reply == nullptr) return true;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool host =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

void Tray::on_item(void* item, void* self) {
  auto* tray = static_cast<Tray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
  if (id != nullptr && tray->on_menu_) tray->on_menu_(id);
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    // The items must not call into a tray that is gone.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* i = items; i != nullptr; i = i->next)
      g_signal_handlers_disconnect_by_data(i->data, this);
    g_list_free(items);
    g_object_unref(menu_);
  }
  std::error_code ec;
  if (!icon_dir_.empty()) fs::remove_all(icon_dir_, ec);
}

}  // namespace kestrelon::desktop
