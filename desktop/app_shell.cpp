#include "desktop/app_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/module_log.hpp"
#include "core/start_trace.hpp"
#include "desktop/engine_allocator.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/opener.hpp"
#include "desktop/tray.hpp"
#include "desktop/web_engine_env.hpp"
#include "desktop/web_view_settings.hpp"

namespace kestrelon::desktop {

namespace {

spdlog::logger& log() {
  return module_logger("desktop");
}

// Runs a task on the main thread: at once when called there inside the loop, else from
// the loop's next turn. A task posted after the loop has ended never runs.
void invoke_on_main(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          log().error("main-thread task failed error={}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// One call's way back to the page. The reply object belongs to the main thread: it is
// answered and released there, whichever thread answers or drops the last responder.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!answered_.test_and_set())
      send(reply_, context_, reply_text(std::unexpected(std::string(kUnansweredText))));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandReply& reply) {
    if (answered_.test_and_set()) return;
    send(reply_, context_, reply_text(reply));
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    invoke_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic_flag answered_;
};

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u.starts_with(kPageOrigin) && u.size() > kPageOrigin.size() &&
         u[kPageOrigin.size()] == '/';
}

// A batch that the page has not run within this time is taken as lost (a page that is
// hung or gone), so the events behind it are not held for ever.
constexpr guint kBatchLimitMs = 5000;
// Dropped events are logged at most this often.
constexpr auto kDropLogInterval = std::chrono::seconds(5);

}  // namespace

WebKitWebContext* new_page_web_context(const std::filesystem::path& extension_folder) {
  // With settings of its own the page's process checks its memory by itself (the
  // engine's defaults: every 30 s, against a 3 GB limit).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One local page and no browsing: the engine's smallest caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::error_code ec;
  if (!extension_folder.empty() && std::filesystem::is_directory(extension_folder, ec))
    webkit_web_context_set_web_extensions_directory(context, extension_folder.c_str());
  return context;
}

void apply_page_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Software painting keeps the page's process at half the memory of the default.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The web inspector only in development builds; a release has none.
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
}

struct AppShell::Impl : std::enable_shared_from_this<AppShell::Impl> {
  AppShellOptions options;
  AppShell* owner = nullptr;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  // The icon files that could be read, smallest first (the tray shows the largest).
  std::vector<GdkPixbuf*> icon_files;
  std::unique_ptr<Tray> tray;
  InstanceLock instance;
  bool started = false;
  // Main thread: the page's first file and first call, for the start's trace.
  bool page_served = false;
  bool page_called = false;
  bool handed_over = false;
  bool restart = false;
  std::optional<int> exit_code;
  std::shared_ptr<PageEventQueue> events;
  // Main thread: the batch in the page, its time limit, the last report of drops.
  std::uint64_t batch = 0;
  guint batch_timer = 0;
  std::chrono::steady_clock::time_point drops_logged{};

  ~Impl() {
    if (batch_timer != 0) g_source_remove(batch_timer);
    tray.reset();
    if (window != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window));
      g_object_unref(window);
      // The window leaves the screen now, not at the next turn of a loop that may never come.
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    }
    if (context != nullptr) g_object_unref(context);
    if (app != nullptr) g_object_unref(app);
    if (icon != nullptr) g_object_unref(icon);
    for (GdkPixbuf* file : icon_files)
      g_object_unref(file);
  }

  static void post_to(std::weak_ptr<Impl> weak, std::function<void(Impl&)> task) {
    invoke_on_main([weak = std::move(weak), task = std::move(task)] {
      if (auto self = weak.lock()) task(*self);
    });
  }
  void post(std::function<void(Impl&)> task) { post_to(weak_from_this(), std::move(task)); }

  // Events and test scripts go only to the program's own page.
  void run_script(const std::string& script) {
    if (view == nullptr || !is_page_uri(webkit_web_view_get_uri(view))) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Sends what waits for the page as one script; the page's run of it (or its time
  // limit) sends the next.
  void deliver_events() {
    if (batch_timer != 0) {
      g_source_remove(batch_timer);
      batch_timer = 0;
    }
    report_drops();
    for (;;) {
      std::optional<std::string> script = events->take_script();
      if (!script) return;
      // A page that is not there misses the events, and the next batch goes at once.
      if (view == nullptr || !is_page_uri(webkit_web_view_get_uri(view))) continue;
      const std::uint64_t id = ++batch;
      auto* done = new std::pair<std::weak_ptr<Impl>, std::uint64_t>(weak_from_this(), id);
      webkit_web_view_evaluate_javascript(
          view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<std::weak_ptr<Impl>, std::uint64_t>> d(
                static_cast<std::pair<std::weak_ptr<Impl>, std::uint64_t>*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr);
            if (value != nullptr) g_object_unref(value);
            if (auto self = d->first.lock(); self && self->batch == d->second)
              self->deliver_events();
          },
          done);
      batch_timer = g_timeout_add(
          kBatchLimitMs,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->batch_timer = 0;
            ++self->batch;  // its late answer starts nothing
            self->deliver_events();
            return G_SOURCE_REMOVE;
          },
          this);
      return;
    }
  }

  void report_drops() {
    const auto now = std::chrono::steady_clock::now();
    if (now - drops_logged < kDropLogInterval) return;
    if (const std::uint64_t dropped = events->take_dropped(); dropped > 0) {
      log().warn("events to the page dropped count={}", dropped);
      drops_logged = now;
    }
  }

  static void queue_event(const std::weak_ptr<Impl>& weak,
                          const std::shared_ptr<PageEventQueue>& queue, std::string_view event,
                          const json::Written& payload) {
    if (queue->push(event, payload.text()))
      post_to(weak, [](Impl& self) { self.deliver_events(); });
  }

  void quit(int code) {
    if (!exit_code) exit_code = code;
    g_application_quit(G_APPLICATION(app));
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    if (is_page_uri(uri) && self->options.page) {
      const std::string_view path = std::string_view(uri).substr(kPageOrigin.size());
      file = self->options.page(path);
    }
    if (!file) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    if (!std::exchange(self->page_served, true)) start_trace_mark("page first file");
    // Which page the window loads (its script is named after its contents) is in the log.
    log().info("page file served path={}", std::string_view(uri).substr(kPageOrigin.size()));
    const gsize size = file->bytes.size();
    auto* bytes = new std::string(std::move(file->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy(content_security_policy());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The page calls as soon as its first view is drawn.
    if (!std::exchange(self->page_called, true)) start_trace_mark("page first call");
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    Respond respond = [pending](CommandReply r) { pending->answer(r); };
    // Only the program's own page may call commands: a view that was led elsewhere
    // keeps the channel, so the sender's address is checked on every call.
    if (self->view == nullptr || !is_page_uri(webkit_web_view_get_uri(self->view))) {
      respond(std::unexpected(std::string("commands are only open to the program's own page")));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      respond(std::unexpected(std::string("a command call must be a JSON text")));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto call = decode_call(raw != nullptr ? std::string_view(raw) : std::string_view());
    g_free(raw);
    if (!call) {
      respond(std::unexpected(std::move(call.error())));
      return TRUE;
    }
    if (call->operation) {
      self->shell_operation(call->name, call->args, respond);
      return TRUE;
    }
    const std::string& name = call->name;
    json::Value arguments = std::move(call->args);
    bool handled = false;
    try {
      if (self->options.dispatcher)
        handled = self->options.dispatcher(name, std::move(arguments), respond);
    } catch (const std::exception& e) {
      log().error("command failed command={} error={}", name, e.what());
      respond(std::unexpected(std::string(e.what())));
      return TRUE;
    }
    if (!handled) respond(std::unexpected(command_not_found_text(name)));
    return TRUE;
  }

  // The operations of the shell itself that the page may call; exiting is not one. The
  // updater's run as tasks and answer when they end.
  void shell_operation(const std::string& op, const json::Value& call, const Respond& respond) {
    if (op == "update_check" && options.updates.check) {
      options.updates.check(update_check_timeout(call), respond);
      return;
    }
    if (op == "update_install" && options.updates.install) {
      options.updates.install(operation_text(call, "version"), respond);
      return;
    }
    respond(sync_operation(op, call));
  }

  CommandReply sync_operation(const std::string& op, const json::Value& call) {
    auto done = [](const std::expected<void, std::string>& r) -> CommandReply {
      if (!r) return std::unexpected(r.error());
      return json::Value();
    };
    const std::vector<std::filesystem::path> roots =
        options.open_roots ? options.open_roots() : std::vector<std::filesystem::path>{};
    if (op == "open_url") return done(open_url(operation_text(call, "url")));
    if (op == "open_path") return done(open_path(operation_text(call, "path"), roots));
    if (op == "reveal") return done(reveal_items(operation_paths(call), roots));
    if (op == "version") return json::Value(kProductVersion);
    if (op == "restart") {
      restart = true;
      post([](Impl& self) { self.quit(0); });
      return json::Value();
    }
    return std::unexpected("not allowed: " + echoed_text(op));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The window shows the program's page and nothing else; a new window is never opened.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      log().warn("navigation refused uri={}", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Closing only hides while the tray icon is there to bring the window back and to
    // quit; without a tray host the close is the only way to end the program.
    gtk_widget_hide(widget);
    if (self->tray == nullptr || !self->tray->host_present()) {
      log().info("window closed with no tray host to bring it back: the program ends");
      self->quit(0);
    }
    return TRUE;
  }

  void make_window() {
    context = new_page_web_context(options.page_extension_folder);
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrelon",
                     G_CALLBACK(&Impl::on_message), this);
    const std::string allow = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    apply_page_view_settings(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);

    window = GTK_WINDOW(gtk_application_window_new(app));
    g_object_ref_sink(window);
    const std::string title(kWindowTitle);
    gtk_window_set_title(window, title.c_str());
    const std::string role(kWindowLabel);
    gtk_window_set_role(window, role.c_str());
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GList* icons = g_list_append(nullptr, icon);
    for (GdkPixbuf* file : icon_files)
      icons = g_list_append(icons, file);
    gtk_window_set_icon_list(window, icons);
    g_list_free(icons);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    const std::string start(kPageStart);
    webkit_web_view_load_uri(view, start.c_str());
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->started) {
      if (self->options.on_second_instance) {
        self->options.on_second_instance(*self->owner);
      } else {
        bring_to_front(*self->owner);
      }
      return;
    }
    self->started = true;
    // The set-up comes first, so that the local API answers without waiting for the web
    // engine (making the view and starting its processes takes about as long as the whole
    // set-up); the page, whose files are served and calls answered on this thread, then
    // finds the program's own services up. A set-up that has to wait (for the keyring)
    // makes the view first, so that the engine starts meanwhile. The window shows once the
    // set-up has succeeded.
    std::expected<void, std::string> done;
    try {
      if (self->options.setup) done = self->options.setup(*self->owner);
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    }
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailureText).c_str(),
                   done.error().c_str());
      log().error("set-up failed error={}", done.error());
      self->quit(1);
      return;
    }
    start_trace_mark("set-up done");
    self->owner->prepare_window();
    if (self->options.show_window) gtk_window_present(self->window);
  }
};

std::expected<std::unique_ptr<AppShell>, std::string> AppShell::create(AppShellOptions options) {
  set_web_engine_variables();
  let_engine_allocator_sleep();
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string(
        "cannot open a display: the window needs a desktop session (DISPLAY or WAYLAND_DISPLAY)"));
  // The window's class, which desktops match with the desktop entry's StartupWMClass (set
  // after the start of GTK, which sets its own from the program's name).
  const std::string window_class(kWindowClass);
  gdk_set_program_class(window_class.c_str());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->events = std::make_shared<PageEventQueue>(impl->options.latest_only_events);
  impl->app = gtk_application_new(impl->options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (impl->app == nullptr)
    return std::unexpected("not a usable application id: " + impl->options.app_id);
  const auto& rgba = default_icon_rgba();
  impl->icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                        kIconSize, kIconSize * 4, nullptr, nullptr);
  GList* icons = g_list_append(nullptr, impl->icon);
  for (std::string_view name : kIconFiles) {
    if (impl->options.icon_dir.empty()) break;
    const std::filesystem::path file = impl->options.icon_dir / name;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
      impl->icon_files.push_back(pixbuf);
      icons = g_list_append(icons, pixbuf);
    }
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);
  g_signal_connect(impl->app, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
  std::unique_ptr<AppShell> shell(new AppShell(impl));
  impl->owner = shell.get();
  return shell;
}

AppShell::AppShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppShell::~AppShell() {
  impl_->owner = nullptr;
}

namespace {

// Registers on the session bus, where a program already running is found; a running
// program that does not answer within the limit ends the wait (the bus would wait 25 s).
// False with the error set when it fails.
bool register_within(GApplication* app, std::chrono::milliseconds limit, GError** err,
                     bool& no_answer) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread deadline([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  const bool registered = g_application_register(app, cancel, err);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  deadline.join();
  no_answer = !registered && *err != nullptr &&
              (g_error_matches(*err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
               g_error_matches(*err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  g_object_unref(cancel);
  return registered;
}

std::string holder_text(const std::optional<std::filesystem::path>& lock) {
  const std::optional<long> pid = lock ? instance_lock_holder(*lock) : std::nullopt;
  return pid ? " (pid " + std::to_string(*pid) + ")" : std::string();
}

void say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kDesktopProgram.data(), text.c_str());
}

}  // namespace

int AppShell::run() {
  GApplication* app = G_APPLICATION(impl_->app);
  const std::optional<std::filesystem::path> lock_path = instance_lock_path(impl_->options.app_id);
  GError* err = nullptr;
  bool no_answer = false;
  const bool registered = register_within(app, impl_->options.answer_limit, &err, no_answer);
  start_trace_mark("bus registered");
  if (!registered) {
    std::string text = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    if (no_answer) {
      say("another Kestrelon is running" + holder_text(lock_path) +
          " but not answering: end it, or wait for it, and start again");
      return 1;
    }
    say(text);
    return 1;
  }
  if (!g_application_get_is_remote(app) && lock_path) {
    // The bus found no other copy; without a bus (or on another bus) only the lock can
    // tell that one runs. A second copy would fight the first over the hotkey daemon.
    impl_->instance = InstanceLock::take(*lock_path);
    if (impl_->instance.state() == InstanceLock::State::taken) {
      const bool bus = g_application_get_dbus_connection(app) != nullptr;
      say("another Kestrelon is already running" + holder_text(lock_path) +
          " and this start cannot reach it to show its window (" +
          (bus ? "it is not on this session bus" : "there is no session bus") +
          "): this start ends");
      return 1;
    }
  }
  if (g_application_get_is_remote(app)) {
    // The program runs already: it shows its window, and this start ends.
    impl_->handed_over = true;
    g_application_activate(app);
    // The request goes out before this process ends, or the running one never sees it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }
  // Ending the desktop session, closing the terminal or a ^C or ^\ in it ends the
  // program as "Quit" does, with its parts stopped in order: the inputs it lowered come
  // back up and no child or partial file is left behind.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, impl_.get()),
                           g_unix_signal_add(SIGINT, on_signal, impl_.get()),
                           g_unix_signal_add(SIGHUP, on_signal, impl_.get())};
  // The window system's loop watches only some signals; SIGQUIT is passed on as SIGTERM.
  struct sigaction quit_as_term {};
  quit_as_term.sa_handler = [](int) { ::raise(SIGTERM); };
  sigemptyset(&quit_as_term.sa_mask);
  quit_as_term.sa_flags = SA_RESTART;
  struct sigaction old_quit {};
  ::sigaction(SIGQUIT, &quit_as_term, &old_quit);
  const int status = g_application_run(app, 0, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  for (const guint source : sources)
    g_source_remove(source);
  if (impl_->options.on_exit) impl_->options.on_exit(*this);
  impl_->tray.reset();
  return impl_->exit_code.value_or(status);
}

bool AppShell::handed_over() const {
  return impl_->handed_over;
}

bool AppShell::restart_requested() const {
  return impl_->restart;
}

void AppShell::emit(std::string_view event, json::Written payload) {
  Impl::queue_event(impl_, impl_->events, event, payload);
}

EmitEvent AppShell::emitter() {
  // Holds the shell and its queue weakly, and only the main thread looks at the shell:
  // an emitter kept by a task that outlives the shell does nothing.
  std::weak_ptr<Impl> weak = impl_;
  std::weak_ptr<PageEventQueue> weak_queue = impl_->events;
  return [weak, weak_queue](std::string_view event, json::Written payload) {
    if (auto queue = weak_queue.lock()) Impl::queue_event(weak, queue, event, payload);
  };
}

bool AppShell::events_backlogged() const {
  return impl_->events->waiting() >= kPageEventsBacklog;
}

std::function<bool()> AppShell::backlog_probe() {
  std::weak_ptr<PageEventQueue> weak_queue = impl_->events;
  return [weak_queue] {
    auto queue = weak_queue.lock();
    return queue != nullptr && queue->waiting() >= kPageEventsBacklog;
  };
}

std::size_t AppShell::events_waiting() const {
  return impl_->events->waiting();
}

void AppShell::exit(int code) {
  impl_->post([code](Impl& self) { self.quit(code); });
}

void AppShell::post(std::function<void()> task) {
  impl_->post([task = std::move(task)](Impl&) { task(); });
}

bool AppShell::show_window() {
  if (impl_->window == nullptr) return false;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  return true;
}

bool AppShell::hide_window() {
  if (impl_->window == nullptr) return false;
  gtk_widget_hide(GTK_WIDGET(impl_->window));
  return true;
}

bool AppShell::unminimize_window() {
  if (impl_->window == nullptr) return false;
  gtk_window_deiconify(impl_->window);
  return true;
}

bool AppShell::focus_window() {
  if (impl_->window == nullptr) return false;
  gtk_window_present(impl_->window);
  return true;
}

bool AppShell::window_visible() const {
  return impl_->window != nullptr && gtk_widget_get_visible(GTK_WIDGET(impl_->window));
}

std::pair<int, int> AppShell::window_size() const {
  int w = 0, h = 0;
  if (impl_->window != nullptr) gtk_window_get_size(impl_->window, &w, &h);
  return {w, h};
}

void AppShell::resize_window(int width, int height) {
  if (impl_->window != nullptr) gtk_window_resize(impl_->window, width, height);
}

void AppShell::request_close() {
  if (impl_->window != nullptr) gtk_window_close(impl_->window);
}

void AppShell::prepare_window() {
  if (impl_->window != nullptr) return;
  impl_->make_window();
  start_trace_mark("web view made");
}

std::expected<void, std::string> AppShell::build_tray(TrayMenuHandler on_menu) {
  auto tray = Tray::create(impl_->icon_files.empty() ? impl_->icon : impl_->icon_files.back(),
                           std::move(on_menu));
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

void AppShell::run_script(std::string_view script) {
  impl_->run_script(std::string(script));
}

void bring_to_front(AppShell& shell) {
  shell.show_window();
  shell.unminimize_window();
  shell.focus_window();
}

}  // namespace kestrelon::desktop
