/*
 * Plays the tray's watcher on a given D-Bus bus and lets a test act as the tray's user. A thread
 * with its own main context and loop owns the connection, answers registrations and property
 * reads, and reports the outcome of its start once. The test's thread waits for an item to
 * register, then reads its properties, menu and clicks through blocking calls on that same
 * connection. The mutex covers the item list and the start result; the other state is set before
 * the start is reported and stays in place until the thread ends.
 */
#include "testing/fake_tray_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrelon::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes over the error: the message is copied before the error is freed, and the caller's pointer
// must not be used afterwards. A null error gives "unknown error".
std::string take_error(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

}  // namespace

struct FakeTrayWatcher::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint owner_id = 0;
  guint object_id = 0;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  // Set once, when the start has succeeded or failed; an empty error then means success.
  bool ready = false;
  bool host = true;
  std::string error;
  std::vector<Item> items;

  // Runs on the watcher's thread, from its main loop. The item is stored and waiters are woken
  // before the signal and the reply go out, so wait_item may return before the application has its
  // answer.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // The "&s" format borrows the string from params, so it is copied into the item rather than
      // kept.
      g_variant_get(params, "(&s)", &service);
      Item item;
      // An item names either its object path (its bus name is the sender) or a bus name.
      if (service != nullptr && service[0] == '/') {
        // An application on connection ":1.7" that registers "/Tray" becomes bus name ":1.7" with
        // path "/Tray", announced as ":1.7/Tray".
        item = Item{sender, service};
      } else {
        item = Item{service != nullptr ? service : "", "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      self->changed.notify_all();
      const std::string full = item.bus_name + item.object_path;
      g_dbus_connection_emit_signal(self->connection, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    // Reached for RegisterStatusNotifierHost too, which is accepted without being noted. A null
    // value is an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The item list is the answer for whatever property is not tested before it. host needs no lock,
  // as it is set before the thread starts and not changed later.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(self->host ? TRUE : FALSE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const Item& i : self->items)
      g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
    return g_variant_builder_end(&b);
  }

  void run(std::string address) {
    // GDBus delivers method calls and name events to the context that is the thread's default at
    // registration. Without this push they would go to the global context, which this loop does
    // not run.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    // A private connection to the given address, not the process's shared one, so tests can use a
    // bus of their own. The message-bus flag makes GLib introduce itself to the bus and obtain a
    // unique name.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (connection == nullptr) {
      finish_start(take_error(err));
      g_main_context_pop_thread_default(context);
      return;
    }
    node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&State::on_call, &State::on_get, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    object_id = g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[0],
                                                  &vtable, this, nullptr, &err);
    if (object_id == 0) {
      finish_start(take_error(err));
      g_main_context_pop_thread_default(context);
      return;
    }
    // Both outcomes arrive as callbacks once the loop runs, so a successful start also proves that
    // the loop is running. Losing the name later changes nothing, because finish_start keeps only
    // its first result.
    owner_id = g_bus_own_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<State*>(data)->finish_start("");
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<State*>(data)->finish_start("the watcher's name is taken");
        },
        this, nullptr);
    g_main_loop_run(loop);
    // Reached after the destructor quits the loop. The name and object are withdrawn while the
    // connection is still open, and the connection is released last among its users.
    g_bus_unown_name(owner_id);
    g_dbus_connection_unregister_object(connection, object_id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  void finish_start(std::string problem) {
    {
      std::lock_guard lock(mutex);
      // The first report wins; later ones neither overwrite the error nor wake anyone.
      if (ready) return;
      ready = true;
      error = std::move(problem);
    }
    changed.notify_all();
  }

  // Blocks the calling thread for up to 5000 ms. The call consumes params when they are floating,
  // as freshly built ones are, and the caller must unref the returned value. A reply of another
  // type than the one named is an error; a null reply type accepts whatever comes.
  std::expected<GVariant*, std::string> call(const Item& item, const char* iface,
                                             const char* method, const char* path, GVariant* params,
                                             const char* reply) {
    GError* err = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(connection, item.bus_name.c_str(), path, iface, method, params,
                                    reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (result == nullptr) return std::unexpected(take_error(err));
    return result;
  }

  // Asks the item for its Menu property on each use, so menu and click follow an item that changes
  // its path.
  std::expected<std::string, std::string> menu_path(const Item& item) {
    auto got = call(item, "org.freedesktop.DBus.Properties", "Get", item.object_path.c_str(),
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!got) return std::unexpected(got.error());
    GVariant* inner = nullptr;
    g_variant_get(*got, "(v)", &inner);
    std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(*got);
    return path;
  }
};

// Returns only when the thread has reported or 10 seconds have passed. On failure the half-built
// watcher is destroyed here, and its destructor stops and joins the thread.
std::expected<std::unique_ptr<FakeTrayWatcher>, std::string> FakeTrayWatcher::start(
    const std::string& bus_address, bool host) {
  std::unique_ptr<FakeTrayWatcher> w(new FakeTrayWatcher());
  w->state_ = std::make_shared<State>();
  State& s = *w->state_;
  s.host = host;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  s.thread = std::thread([&s, bus_address] { s.run(bus_address); });
  // Declared after w, so on an error return the lock is released before the destructor joins a
  // thread that may need it.
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.ready; }))
    return std::unexpected("the watcher did not start");
  if (!s.error.empty()) return std::unexpected(s.error);
  return w;
}

FakeTrayWatcher::~FakeTrayWatcher() {
  if (!state_) return;
  // Has the loop quit from within its own context, which also wakes it if it is idle. The loop and
  // context are released only after the join, since the thread uses both until it ends.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::optional<FakeTrayWatcher::Item> FakeTrayWatcher::wait_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return !state_->items.empty(); }))
    return std::nullopt;
  // Items are never removed, so repeated calls give the first one registered, even if it has since
  // left the bus.
  return state_->items.front();
}

std::expected<std::string, std::string> FakeTrayWatcher::item_text(const Item& item,
                                                                   const std::string& name) {
  auto got = state_->call(item, "org.freedesktop.DBus.Properties", "Get", item.object_path.c_str(),
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!got) return std::unexpected(got.error());
  GVariant* inner = nullptr;
  g_variant_get(*got, "(v)", &inner);
  // Icon names and the like are strings and the menu is an object path; a property of another type
  // gives an empty text, not an error.
  std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(inner, nullptr)
                         : "";
  g_variant_unref(inner);
  g_variant_unref(*got);
  return text;
}

// Lists the root's direct children only; entries inside submenus are in the reply but are not
// visited.
std::expected<std::vector<FakeTrayWatcher::MenuEntry>, std::string> FakeTrayWatcher::menu(
    const Item& item) {
  auto path = state_->menu_path(item);
  if (!path) return std::unexpected(path.error());
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  auto got = state_->call(item, "com.canonical.dbusmenu", "GetLayout", path->c_str(),
                          g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))");
  if (!got) return std::unexpected(got.error());
  std::vector<MenuEntry> entries;
  // Child 1 skips the layout's revision number and is the root node; child 2 of that node is its
  // array of children.
  GVariant* layout = g_variant_get_child_value(*got, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
    GVariant* node = g_variant_get_variant(child);
    MenuEntry e;
    GVariant* props = nullptr;
    // The null skips the entry's own children. props is a new reference, and label below points
    // into it, so it is copied before props is released.
    g_variant_get(node, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean flag = TRUE;
    // A property the application leaves out keeps the entry's default, as dbusmenu lets senders
    // omit default values.
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    flag = TRUE;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    entries.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(node);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*got);
  return entries;
}

// Success means the application answered the event, not that the entry exists or that its action
// has finished. The data and timestamp sent along are plain zeros.
std::expected<void, std::string> FakeTrayWatcher::click(const Item& item, std::int32_t id) {
  auto path = state_->menu_path(item);
  if (!path) return std::unexpected(path.error());
  auto got =
      state_->call(item, "com.canonical.dbusmenu", "Event", path->c_str(),
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!got) return std::unexpected(got.error());
  g_variant_unref(*got);
  return {};
}

}  // namespace kestrelon::testing
