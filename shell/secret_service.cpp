/*
 * Keeps credentials in the desktop keyring through libsecret's blocking calls and turns each
 * outcome into a value or an error text. Reading, writing and removing share one path: lock the
 * store, start a Deadline, get the session bus, then make one libsecret call with the deadline's
 * cancellable. The Deadline's own thread cancels whichever step still blocks when the limit runs
 * out, and its expired flag then selects the timeout text over the library's message.
 */
#include "shell/secret_service.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "core/product.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// Static, so the returned pointer stays valid for the whole program. The entry with a null name
// ends the attribute list; the zero and null fields after it are reserved.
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

// Cancels the call in progress once the limit has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            // Set before the cancel, so a call that returns because of it finds expired() true.
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      // Setting done_ under the mutex keeps the notify from falling between the thread's check and
      // its sleep; a missed one would make join wait out the limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The thread may still use the cancellable, so it is joined before the reference is dropped.
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  // Must stay the last member: members are initialized in declaration order, and the thread uses
  // the mutex, the condition variable and both flags at once.
  std::thread thread_;
};

// Frees the GError on every return path. Its message must be copied before the box goes out of
// scope, as failure does by formatting it into a string.
struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error != nullptr) g_error_free(error);
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view user) override {
    std::lock_guard lock(mutex_);
    // One limit covers both blocking steps: if the bus takes 2000 of 5000 ms, the lookup has 3000
    // left.
    Deadline deadline(limit_);
    if (auto bus = open_bus(deadline); !bus) return std::unexpected(bus.error());
    const std::string name(user);
    ErrorBox e;
    gchar* secret = secret_password_lookup_sync(key_schema(), deadline.cancellable(), &e.error,
                                                "service", kProductIdentifier.data(), "username",
                                                name.c_str(), static_cast<const char*>(nullptr));
    if (e.error != nullptr) return std::unexpected(failure(deadline, e.error));
    // No error and no secret means no matching item: a success with an empty optional.
    if (secret == nullptr) return std::optional<std::string>();
    std::string text(secret);
    // Freed before the UTF-8 check, so that both returns below leave nothing behind.
    secret_password_free(secret);
    if (!utf8::is_valid(text))
      return std::unexpected(std::string("stored secret is not valid UTF-8"));
    return std::optional<std::string>(std::move(text));
  }

  std::expected<void, std::string> write(std::string_view user, std::string_view label,
                                         std::string_view secret) override {
    // The store takes a C string: a NUL inside would silently cut the key short.
    if (secret.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("the key holds a NUL character"));
    }
    std::lock_guard lock(mutex_);
    Deadline deadline(limit_);
    if (auto bus = open_bus(deadline); !bus) return std::unexpected(bus.error());
    // A string_view need not end in a NUL, so the C call gets copies.
    const std::string name(user);
    const std::string title(label);
    const std::string value(secret);
    ErrorBox e;
    // The label is not part of the match: a second write for the same user replaces the item even
    // under another label.
    const gboolean stored = secret_password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, title.c_str(), value.c_str(),
        deadline.cancellable(), &e.error, "service", kProductIdentifier.data(), "username",
        name.c_str(), static_cast<const char*>(nullptr));
    if (e.error != nullptr) return std::unexpected(failure(deadline, e.error));
    if (!stored) return std::unexpected(std::string("Secret Service: the key was not stored"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view user) override {
    std::lock_guard lock(mutex_);
    Deadline deadline(limit_);
    if (auto bus = open_bus(deadline); !bus) return std::unexpected(bus.error());
    const std::string name(user);
    ErrorBox e;
    // FALSE without an error: there was nothing to remove.
    secret_password_clear_sync(key_schema(), deadline.cancellable(), &e.error, "service",
                               kProductIdentifier.data(), "username", name.c_str(),
                               static_cast<const char*>(nullptr));
    if (e.error != nullptr) return std::unexpected(failure(deadline, e.error));
    return {};
  }

 private:
  // The shared session-bus connection that libsecret uses. GLib ends the whole process
  // when that connection closes unless told otherwise: a restarted desktop session must
  // not take the program with it.
  std::expected<void, std::string> open_bus(Deadline& deadline) {
    ErrorBox e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &e.error);
    if (bus == nullptr) {
      return std::unexpected(
          deadline.expired()
              ? timeout_text()
              : fmt::format("no session bus: {}", e.error != nullptr ? e.error->message : "?"));
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return {};
  }

  std::string failure(Deadline& deadline, const GError* error) const {
    // Checked first, because after a timeout the error only says that the call was cancelled. Any
    // other error that arrives past the limit is reported as a timeout too.
    if (deadline.expired()) return timeout_text();
    return fmt::format("Secret Service: {}", error->message);
  }

  std::string timeout_text() const {
    return fmt::format("Secret Service did not answer within {} ms", limit_.count());
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceStore>(limit);
}

}  // namespace kestrelon
