#include "shell/keys/secret_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "core/product.hpp"
#include "core/thread_name.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

const SecretSchema* key_schema() {
  // The generic schema that other programs and secret-tool use; its name is not matched,
  // so an item stored by hand with the two attributes is found too.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

using Clock = std::chrono::steady_clock;

struct ErrorBox {
  GError* error = nullptr;
  ErrorBox() = default;
  ErrorBox(const ErrorBox&) = delete;
  ErrorBox& operator=(const ErrorBox&) = delete;
  ~ErrorBox() {
    if (error != nullptr) g_error_free(error);
  }
};

template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
template <class T, class Free = Unref<T>>
using Owned = std::unique_ptr<T, Free>;

constexpr std::string_view kServicePath = "/org/freedesktop/secrets";
constexpr std::string_view kNotUnlocked = "The keyring was not unlocked: ";

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

// The attributes of our entries, of one user name when given (which must outlive them).
Attributes ours(const std::string* user) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(kProductIdentifier.data()));
  if (user != nullptr)
    g_hash_table_insert(attributes.get(), const_cast<char*>("username"),
                        const_cast<char*>(user->c_str()));
  return attributes;
}

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
// A search's items, each held.
using Items = std::unique_ptr<GList, ItemsFree>;

// What became of an unlock prompt, as its signals tell; shared with their handlers, which
// may still run after the wait is over.
struct PromptAnswer {
  bool completed = false;
  bool dismissed = false;
  bool unlocked = false;  // the keyring is among the objects it unlocked
  bool vanished = false;  // the service left the bus

  static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    PromptAnswer& self = **static_cast<std::shared_ptr<PromptAnswer>*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    self.completed = true;
    self.dismissed = dismissed != FALSE;
    self.unlocked = result != nullptr && g_variant_is_of_type(result, G_VARIANT_TYPE("ao")) &&
                    g_variant_n_children(result) > 0;
    if (result != nullptr) g_variant_unref(result);
  }
  static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    PromptAnswer& self = **static_cast<std::shared_ptr<PromptAnswer>*>(data);
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner != nullptr && *new_owner == '\0') self.vanished = true;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<PromptAnswer>*>(data); }
};

// One asynchronous call in flight. The completion may come after the caller gave up
// waiting (a call that ignores its cancellation): it then lands here, shared with the
// callback, rather than in a frame that is gone.
struct Pending {
  Owned<GCancellable> cancellable{g_cancellable_new()};
  Owned<GAsyncResult> result;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  (*pending)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
  delete pending;
}

// Why a call ended without its result.
enum class Ended : std::uint8_t { done, expired };

// The store's own main context: every libsecret call is made asynchronously with it as
// the thread's default, and the calling thread iterates it until the call completes or
// its deadline passes. A deadline cancels the call from that same thread, which is the
// way GLib allows a cancellation (a `_sync` call cancelled from another thread can
// return twice). Calls are served one at a time, so only one thread owns the context
// at any moment.
class Context {
 public:
  Context() : context_(g_main_context_new()) {}
  ~Context() { g_main_context_unref(context_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The context as this thread's default while it lives: signal subscriptions made
  // meanwhile are delivered to it.
  class Using {
   public:
    explicit Using(Context& c) : context_(c.context_) {
      g_main_context_push_thread_default(context_);
    }
    ~Using() { g_main_context_pop_thread_default(context_); }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;

   private:
    GMainContext* context_;
  };

  // Iterates the context until `done` holds (true) or the deadline passes (false).
  template <class Done>
  bool wait(Clock::time_point deadline, Done done) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      wait_until(deadline);
    }
    return true;
  }

  // Starts the call with `start(cancellable, callback, data)` and waits for it.
  template <class Start>
  std::pair<Ended, Owned<GAsyncResult>> run(Clock::time_point deadline, Start start) {
    auto pending = std::make_shared<Pending>();
    g_main_context_push_thread_default(context_);
    start(pending->cancellable.get(), &on_done, new std::shared_ptr<Pending>(pending));
    Ended ended = Ended::done;
    // After a cancellation the call comes back at once; a short grace covers one that
    // does not, and it is then left behind.
    std::optional<Clock::time_point> give_up;
    while (!pending->result) {
      const Clock::time_point now = Clock::now();
      if (!give_up && now >= deadline) {
        ended = Ended::expired;
        g_cancellable_cancel(pending->cancellable.get());
        give_up = now + std::chrono::milliseconds(500);
        continue;
      }
      if (give_up && now >= *give_up) break;
      wait_until(give_up ? *give_up : deadline);
    }
    g_main_context_pop_thread_default(context_);
    return {ended, std::move(pending->result)};
  }

 private:
  // One iteration of the context, woken at the latest at `until`.
  void wait_until(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    GSource* timer =
        g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  GMainContext* context_;
};

bool is_locked_error(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

// Why a call got no answer from the service: `text` for the store's callers (a key that
// was not saved), `plain` for a read (why the keys cannot be told), and the keyring's
// state it stands for.
struct Failure {
  std::string text;
  std::string plain;
  KeyringState state = KeyringState::refused;
};

// The Secret Service's name on the session bus, watched from a thread of its own that
// iterates a main context of its own: each new owner after the first one heard (a keyring
// that starts where none ran, or replaces one that ended) is reported. A keyring that is
// stopped keeps its name, so nothing is reported for it until it ends and another starts.
class NameWatch final : public CredentialWatch {
 public:
  explicit NameWatch(std::function<void()> returned)
      : state_(std::make_unique<State>()), context_(g_main_context_new()) {
    state_->returned = std::move(returned);
    thread_ = std::thread([this] { run(); });
  }
  ~NameWatch() override {
    stopping_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

 private:
  // What the callbacks touch, only on the watch's thread.
  struct State {
    std::function<void()> returned;
    bool bus_pending = false;
    guint watch = 0;
    bool watching = false;  // until the watch's own data is let go
    bool heard = false;
    std::optional<std::string> owner;

    void saw(const gchar* now) {
      std::optional<std::string> next;
      if (now != nullptr && *now != '\0') next = now;
      const bool came_back = heard && next && next != owner;
      heard = true;
      owner = std::move(next);
      if (came_back && returned) returned();
    }
  };

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->bus_pending = false;
    ErrorBox e;
    GDBusConnection* bus = g_bus_get_finish(result, &e.error);
    if (bus == nullptr) return;
    // The bus's end must not end the program (GLib's default for the shared connection).
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    state->watching = true;
    state->watch = g_bus_watch_name_on_connection(
        bus, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer d) {
          static_cast<State*>(d)->saw(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<State*>(d)->saw(nullptr); },
        state, [](gpointer d) { static_cast<State*>(d)->watching = false; });
    g_object_unref(bus);
  }

  // Iterates until the pending steps have ended, at most a second.
  template <class Pending>
  bool drain(Pending pending) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    while (pending()) {
      if (Clock::now() >= end) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void run() {
    set_thread_name("kestrelon-keys-watch");
    g_main_context_push_thread_default(context_);
    Owned<GCancellable> cancellable(g_cancellable_new());
    State* state = state_.get();
    state->bus_pending = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), &NameWatch::on_bus, state);
    while (!stopping_.load())
      g_main_context_iteration(context_, TRUE);
    g_cancellable_cancel(cancellable.get());
    const bool got = drain([state] { return state->bus_pending; });
    if (got && state->watch != 0) g_bus_unwatch_name(state->watch);
    // A callback that never came may still come: its state is left to it.
    if (!got || !drain([state] { return state->watching; })) (void)state_.release();
    g_main_context_pop_thread_default(context_);
  }

  std::unique_ptr<State> state_;
  GMainContext* context_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::chrono::milliseconds limit, std::chrono::milliseconds prompt_limit)
      : limit_(limit), prompt_limit_(prompt_limit) {}

  std::unique_ptr<CredentialWatch> watch_returns(std::function<void()> returned) override {
    return std::make_unique<NameWatch>(std::move(returned));
  }

  KeyringRead read_all() override {
    std::lock_guard lock(mutex_);
    const Clock::time_point deadline = Clock::now() + limit_;
    auto service = open_service(deadline);
    if (!service) return failed_read(service.error());
    auto items = search(*service, nullptr, true, deadline);
    if (!items) return failed_read(items.error());
    KeyringRead read;
    for (GList* at = items->get(); at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      // Asked before its attributes: an item of a collection loaded locked from its file
      // shows only hashed ones until it is unlocked, and is ours all the same (the
      // search matched it).
      if (secret_item_get_locked(item)) {
        read.state = KeyringState::locked;
        read.error = "the keyring is locked";
        continue;
      }
      GHashTable* found = secret_item_get_attributes(item);
      const auto* user = static_cast<const char*>(g_hash_table_lookup(found, "username"));
      const std::string name = user != nullptr ? user : "";
      g_hash_table_unref(found);
      if (name.empty()) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string text(bytes, length);
      secret_value_unref(value);
      // A secret that is not text is no key of ours; it reads as not stored.
      if (!utf8::is_valid(text)) text.clear();
      read.secrets.emplace_back(name, std::move(text));
    }
    return read;
  }

  std::expected<void, std::string> write(std::string_view user, std::string_view label,
                                         std::string_view secret) override {
    // The store takes a C string: a NUL inside would silently cut the key short.
    if (secret.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("the key holds a NUL character"));
    }
    std::lock_guard lock(mutex_);
    Clock::time_point deadline = Clock::now() + limit_;
    auto service = open_service(deadline);
    if (!service) return std::unexpected(std::move(service.error().text));
    auto collection = default_collection(*service, deadline);
    if (!collection) return std::unexpected(collection.error());
    if (*collection && secret_collection_get_locked(collection->get())) {
      if (auto opened = unlock_objects(*service, {object_path(collection->get())}); !opened)
        return opened;
      deadline = Clock::now() + limit_;
    }
    const std::string name(user);
    const std::string title(label);
    const Attributes attributes = ours(&name);
    const Owned<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto [ended, result] =
        context_.run(deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_store(service->get(), key_schema(), attributes.get(),
                               SECRET_COLLECTION_DEFAULT, title.c_str(), value.get(), c, cb, data);
        });
    if (ended == Ended::expired) return std::unexpected(no_answer());
    ErrorBox e;
    const gboolean stored = secret_service_store_finish(service->get(), result.get(), &e.error);
    if (e.error != nullptr) return std::unexpected(refusal(e.error));
    if (!stored) return std::unexpected(std::string("Secret Service: the key was not stored"));
    return {};
  }

  // Told done only once the keyring holds no entry of the name: a locked entry is
  // unlocked first (the keyring's own prompt, as for a write), and what is left after
  // the removal fails it.
  std::expected<void, std::string> remove(std::string_view user) override {
    std::lock_guard lock(mutex_);
    Clock::time_point deadline = Clock::now() + limit_;
    auto service = open_service(deadline);
    if (!service) return std::unexpected(std::move(service.error().text));
    const std::string name(user);
    auto items = search(*service, &name, false, deadline);
    if (!items) return std::unexpected(std::move(items.error().text));
    if (!*items) return {};
    if (const std::vector<std::string> locked = locked_paths(items->get()); !locked.empty()) {
      if (auto opened = unlock_objects(*service, locked); !opened) return opened;
      deadline = Clock::now() + limit_;
    }
    const Attributes attributes = ours(&name);
    auto [ended, result] =
        context_.run(deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_clear(service->get(), key_schema(), attributes.get(), c, cb, data);
        });
    if (ended == Ended::expired) return std::unexpected(no_answer());
    ErrorBox e;
    // FALSE without an error: nothing was cleared, which the search below tells apart.
    secret_service_clear_finish(service->get(), result.get(), &e.error);
    if (e.error != nullptr) return std::unexpected(refusal(e.error));
    auto left = search(*service, &name, false, deadline);
    if (!left) return std::unexpected(std::move(left.error().text));
    if (*left) return std::unexpected(std::string("Secret Service: the key is still stored"));
    return {};
  }

  // Unlocks what holds our locked entries, wherever they are (reads search every
  // collection); with none locked, the default collection, where a write goes. Fails
  // with plain words when any of ours stays locked.
  std::expected<void, std::string> unlock() override {
    std::lock_guard lock(mutex_);
    Clock::time_point deadline = Clock::now() + limit_;
    auto service = open_service(deadline);
    if (!service) return std::unexpected(std::move(service.error().text));
    auto items = search(*service, nullptr, false, deadline);
    if (!items) return std::unexpected(std::move(items.error().text));
    std::vector<std::string> objects = locked_paths(items->get());
    if (objects.empty()) {
      auto collection = default_collection(*service, deadline);
      if (!collection) return std::unexpected(collection.error());
      if (*collection && secret_collection_get_locked(collection->get()))
        objects.push_back(object_path(collection->get()));
    }
    if (objects.empty()) return {};
    if (auto opened = unlock_objects(*service, objects); !opened) return opened;
    deadline = Clock::now() + limit_;
    auto after = search(*service, nullptr, false, deadline);
    if (!after) return std::unexpected(std::move(after.error().text));
    if (!locked_paths(after->get()).empty())
      return std::unexpected(std::string(kNotUnlocked) +
                             "the keyring still holds some of Kestrelon's keys locked");
    return {};
  }

 private:
  // A service of this call's own with a session for secrets: libsecret's shared one keeps
  // the session (and the owner) of a keyring that has since been started again, whose
  // secrets it then cannot read. GLib ends the whole process when the
  // session bus's connection closes unless told otherwise: a restarted desktop session
  // must not take the program with it.
  std::expected<Owned<SecretService>, Failure> open_service(Clock::time_point deadline) {
    {
      auto [ended, result] =
          context_.run(deadline, [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            g_bus_get(G_BUS_TYPE_SESSION, c, cb, data);
          });
      if (ended == Ended::expired) return std::unexpected(no_answer_failure());
      ErrorBox e;
      GDBusConnection* bus = g_bus_get_finish(result.get(), &e.error);
      if (bus == nullptr) {
        const std::string why = e.error != nullptr ? e.error->message : "?";
        return std::unexpected(
            Failure{fmt::format("no session bus: {}", why),
                    fmt::format("there is no session bus to reach a keyring on ({})", why),
                    KeyringState::refused});
      }
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    auto [ended, result] = context_.run(deadline, [](GCancellable* c, GAsyncReadyCallback cb,
                                                     gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    if (ended == Ended::expired) return std::unexpected(no_answer_failure());
    ErrorBox e;
    SecretService* service = secret_service_open_finish(result.get(), &e.error);
    if (service == nullptr) return std::unexpected(refused(e.error));
    return Owned<SecretService>(service);
  }

  // Our entries in every collection, locked or not (a locked one with its attributes
  // hashed is matched all the same): those with the service's attribute, of the user
  // name when one is given; with their secrets when asked. Null when there are none.
  std::expected<Items, Failure> search(const Owned<SecretService>& service, const std::string* user,
                                       bool secrets, Clock::time_point deadline) {
    const Attributes attributes = ours(user);
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    auto [ended, result] =
        context_.run(deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_search(service.get(), key_schema(), attributes.get(), flags, c, cb, data);
        });
    if (ended == Ended::expired) return std::unexpected(no_answer_failure());
    ErrorBox e;
    Items items(secret_service_search_finish(service.get(), result.get(), &e.error));
    if (e.error != nullptr) return std::unexpected(refused(e.error));
    return items;
  }

  static std::string object_path(gpointer proxy) {
    return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
  }

  // The object paths of the locked items among `items`.
  static std::vector<std::string> locked_paths(GList* items) {
    std::vector<std::string> locked;
    for (GList* at = items; at != nullptr; at = at->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(at->data)))
        locked.push_back(object_path(at->data));
    }
    return locked;
  }

  std::expected<Owned<SecretCollection>, std::string> default_collection(
      const Owned<SecretService>& service, Clock::time_point deadline) {
    auto [ended, result] =
        context_.run(deadline, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT,
                                      SECRET_COLLECTION_NONE, c, cb, data);
        });
    if (ended == Ended::expired) return std::unexpected(no_answer());
    ErrorBox e;
    SecretCollection* collection = secret_collection_for_alias_finish(result.get(), &e.error);
    if (e.error != nullptr) return std::unexpected(refusal(e.error));
    // No default keyring yet: storing creates one (the service's own prompt asks for its
    // password), so there is nothing to unlock.
    if (collection == nullptr) return Owned<SecretCollection>();
    return Owned<SecretCollection>(collection);
  }

  // The Secret Service's Unlock of `objects` (items or collections) with its prompt; the
  // user is given prompt_limit_ to answer it. The calls are made here rather than through
  // libsecret's prompt, which reports a prompt that ends unanswered (cancelled at our
  // limit, or its prompter gone) with a GLib critical and no answer at all, and which
  // dismisses a cancelled prompt.
  std::expected<void, std::string> unlock_objects(const Owned<SecretService>& service,
                                                  const std::vector<std::string>& objects) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    const std::string name = g_dbus_proxy_get_name(G_DBUS_PROXY(service.get()));
    std::vector<const char*> paths;
    for (const std::string& object : objects)
      paths.push_back(object.c_str());
    paths.push_back(nullptr);
    auto asked = call(bus, name, kServicePath, "org.freedesktop.Secret.Service", "Unlock",
                      g_variant_new("(^ao)", paths.data()), G_VARIANT_TYPE("(aoo)"));
    if (!asked) return std::unexpected(std::string(kNotUnlocked) + asked.error());
    const char* prompt_path = nullptr;
    g_variant_get_child(asked->get(), 1, "&o", &prompt_path);
    const std::string prompt = prompt_path != nullptr ? prompt_path : "/";
    // No prompt: the keyring needed none (it was unlocked already, or is now).
    if (prompt == "/") return {};

    auto answer = std::make_shared<PromptAnswer>();
    Context::Using using_context(context_);
    const guint completed = g_dbus_connection_signal_subscribe(
        bus, name.c_str(), "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PromptAnswer::on_completed,
        new std::shared_ptr<PromptAnswer>(answer), &PromptAnswer::release);
    const guint owner = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &PromptAnswer::on_owner,
        new std::shared_ptr<PromptAnswer>(answer), &PromptAnswer::release);
    std::expected<void, std::string> outcome;
    if (auto shown = call(bus, name, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                          g_variant_new("(s)", ""), nullptr);
        !shown) {
      outcome = std::unexpected(std::string(kNotUnlocked) + shown.error());
    } else if (!context_.wait(Clock::now() + prompt_limit_,
                              [&answer] { return answer->completed || answer->vanished; })) {
      // Nobody answered. The prompt stays with its prompter, where it may still be
      // answered (the next read then finds the keyring open): dismissing a prompt that
      // shows ends gnome-keyring's daemon (42.1) and every key with it.
      outcome = std::unexpected(
          fmt::format("{}nobody answered its prompt within {} s", kNotUnlocked,
                      std::chrono::duration_cast<std::chrono::seconds>(prompt_limit_).count()));
    } else if (answer->vanished) {
      outcome = std::unexpected(std::string(kNotUnlocked) + "the keyring went away meanwhile");
    } else if (answer->dismissed || !answer->unlocked) {
      outcome = std::unexpected(std::string(kNotUnlocked) +
                                "its prompt was dismissed or is not available");
    }
    g_dbus_connection_signal_unsubscribe(bus, completed);
    g_dbus_connection_signal_unsubscribe(bus, owner);
    return outcome;
  }

  // One method call on the service, answered within the limit: its reply, or the words
  // of its failure.
  std::expected<Owned<GVariant, VariantUnref>, std::string> call(
      GDBusConnection* bus, const std::string& name, std::string_view path,
      std::string_view interface, std::string_view method, GVariant* arguments,
      const GVariantType* reply_type) {
    const std::string object(path), face(interface), member(method);
    g_variant_ref_sink(arguments);
    auto [ended, result] = context_.run(
        Clock::now() + limit_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          g_dbus_connection_call(bus, name.c_str(), object.c_str(), face.c_str(), member.c_str(),
                                 arguments, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, c, cb, data);
        });
    g_variant_unref(arguments);
    if (ended == Ended::expired) return std::unexpected(no_answer());
    ErrorBox e;
    GVariant* reply = g_dbus_connection_call_finish(bus, result.get(), &e.error);
    if (reply == nullptr) return std::unexpected(plain_message(e.error));
    return Owned<GVariant, VariantUnref>(reply);
  }

  static KeyringRead failed_read(Failure failure) {
    return {failure.state, {}, std::move(failure.plain)};
  }

  // Why the service refused, in plain words: what a streamer reads beside a key that the
  // keyring could not tell about.
  static std::string plain_refusal(const GError* error) {
    if (is_locked_error(error)) return "the keyring is locked";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return "no keyring (Secret Service) runs in this desktop session";
    if (error != nullptr && error->domain == G_DBUS_ERROR &&
        error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
        error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY)
      return "the keyring (Secret Service) could not be started: " + plain_message(error);
    return "the keyring refused: " + plain_message(error);
  }

  Failure refused(const GError* error) const {
    return {refusal(error), plain_refusal(error),
            is_locked_error(error) ? KeyringState::locked : KeyringState::refused};
  }

  Failure no_answer_failure() const {
    const std::string limit = limit_.count() % 1000 == 0
                                  ? fmt::format("{} s", limit_.count() / 1000)
                                  : fmt::format("{} ms", limit_.count());
    return {no_answer(), "the keyring did not answer within " + limit, KeyringState::no_answer};
  }

  // The service's message without GDBus's prefix of the remote error's name.
  static std::string plain_message(const GError* error) {
    if (error == nullptr) return "?";
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message;
    g_error_free(copy);
    return text;
  }

  std::string refusal(const GError* error) const {
    if (is_locked_error(error)) return "Secret Service: the keyring is locked";
    return fmt::format("Secret Service: {}", plain_message(error));
  }

  std::string no_answer() const {
    return fmt::format("Secret Service did not answer within {} ms", limit_.count());
  }

  std::chrono::milliseconds limit_;
  std::chrono::milliseconds prompt_limit_;
  std::mutex mutex_;
  Context context_;  // used under mutex_
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit) {
  return secret_service_store(limit, kUnlockPromptLimit);
}

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds prompt_limit) {
  return std::make_shared<SecretServiceStore>(limit, prompt_limit);
}

}  // namespace kestrelon
