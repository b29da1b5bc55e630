/*
 * Opens links, files and folders for the user through GIO, after checking each request against
 * fixed rules. open_url() passes its text through url_may_open(), while open_path() and
 * reveal_items() pass theirs through path_inside(); only then does anything reach the desktop.
 * Refusals and launch failures come back as error text. Each launch uses a context stripped of the
 * web engine's variables, and user_program_environment() lists that same environment.
 */
#include "desktop/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <system_error>

#include "core/utf8.hpp"
#include "desktop/bridge.hpp"
#include "desktop/web_engine_env.hpp"

namespace kestrelon::desktop {

namespace {

namespace fs = std::filesystem;

// Takes ownership of the error and frees it; a null error gives "unknown error".
std::string take_error(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

// The environment of a program started for the user: this program's, without the web
// engine's switches that it set for its own page.
GAppLaunchContext* user_launch_context() {
  // The variables are unset only for what this context launches, not in this process. The caller
  // must unref the context.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : own_web_engine_variables())
    g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

std::expected<void, std::string> launch(const std::string& uri) {
  GError* err = nullptr;
  GAppLaunchContext* context = user_launch_context();
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &err);
  g_object_unref(context);
  if (!launched) return std::unexpected(take_error(err));
  return {};
}

// GLib makes a URI from an absolute path only, which path_inside() has already required; a failed
// conversion gives an empty string.
std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

std::string refusal(const fs::path& path) {
  return "not allowed to open " + echoed_text(path.native()) +
         ": outside the folders the page may open";
}

}  // namespace

bool plain_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  // Control characters and NULs: a line break would reach the handler as a second
  // argument or header line, a NUL would end the path early after the check saw it whole.
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 0x20 without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool url_may_open(std::string_view url) {
  if (!plain_text(url, kMaxUrlBytes)) return false;
  const std::string l = utf8::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  return l.starts_with("mailto:") || l.starts_with("tel:") || l.starts_with("http://") ||
         l.starts_with("https://");
}

bool path_inside(const fs::path& path, const std::vector<fs::path>& roots) {
  if (!path.is_absolute() || !plain_text(path.native(), kMaxPathBytes)) return false;
  std::error_code ec;
  // Links are resolved in the part that exists and the rest is only normalized, so a file not yet
  // made can be judged too.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec) continue;
    // Compares whole path elements, not characters: with the root /x/clips, /x/clips/a matches to
    // the root's end, while /x/clips-and-more differs at its last element.
    auto [r, p] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    // A trailing separator leaves an empty last element on the root.
    if (r == base.end() || (std::next(r) == base.end() && r->empty())) return true;
  }
  return false;
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!url_may_open(url)) return std::unexpected("not allowed to open " + echoed_text(url));
  return launch(std::string(url));
}

std::expected<void, std::string> open_path(const fs::path& path,
                                           const std::vector<fs::path>& roots) {
  if (!path_inside(path, roots)) return std::unexpected(refusal(path));
  return launch(file_uri(path));
}

std::expected<void, std::string> reveal_items(const std::vector<fs::path>& paths,
                                              const std::vector<fs::path>& roots) {
  if (paths.empty()) return {};
  // Every path is checked before anything is shown, so one path outside the roots refuses the
  // whole request.
  for (const fs::path& p : paths)
    if (!path_inside(p, roots)) return std::unexpected(refusal(p));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const fs::path& p : paths)
      g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    // The call takes over the floating argument tuple, which has consumed the builder, so neither
    // is freed here. It blocks for at most 3000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // The error may come from the missing bus or from the failed call; it is dropped because opening
  // the folder takes over.
  g_clear_error(&err);
  return launch(file_uri(paths.front().parent_path()));
}

std::vector<std::string> user_program_environment() {
  GAppLaunchContext* context = user_launch_context();
  gchar** env = g_app_launch_context_get_environment(context);
  std::vector<std::string> out;
  for (gchar** e = env; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  g_strfreev(env);
  g_object_unref(context);
  return out;
}

}  // namespace kestrelon::desktop
