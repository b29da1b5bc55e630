/*
 * Turns the page's messages into calls and the program's answers into reply texts, and holds the
 * script that does the same on the page's side. A message posted by the script's send goes through
 * decode_call; an operation's fields are then read from the decoded message by the three lenient
 * readers at the end. The answer returns through reply_text, and the script tells success from
 * failure by whether the reply has an "ok" key. The functions here keep no state: event listeners
 * live in the page, and the script does nothing when it is already installed.
 */
#include "desktop/bridge.hpp"

#include "api/routes.hpp"
#include "core/utf8.hpp"

namespace kestrelon::desktop {

// The limit is written as a number of its own in the header, so the build stops here if the API's
// body limit changes without it.
static_assert(kMaxCallBytes == kMaxBodyBytes);

// The page calls window.__KESTRELON__.invoke(name, args), which resolves with the
// command's value or fails with its error text, and window.__KESTRELON__.listen(event,
// handler), which resolves with a function that ends the subscription.
const char* const kBridgeScript = R"JS((() => {
  if (window.__KESTRELON__) return;
  const channel = window.webkit.messageHandlers.kestrelon;
  const listeners = new Map();
  const own = Object.prototype.hasOwnProperty;
  const answer = (text) => {
    const reply = JSON.parse(text);
    if (own.call(reply, 'ok')) return reply.ok;
    throw reply.err;
  };
  const send = (message) => channel.postMessage(JSON.stringify(message)).then(answer);
  const invoke = (cmd, args) => send({ cmd: String(cmd), args: args === undefined ? {} : args });
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry(payload); } catch (e) { console.error(e); }
    }
  };
  const op = (name, fields) => send(Object.assign({ op: name }, fields));
  const shell = {
    invoke,
    listen,
    openUrl: (url) => op('open_url', { url: String(url) }),
    openPath: (path) => op('open_path', { path: String(path) }),
    revealItemInDir: (paths) =>
      op('reveal', { paths: (Array.isArray(paths) ? paths : [paths]).map(String) }),
    version: () => op('version', {}),
    restart: () => op('restart', {}),
    updateCheck: (timeoutMs) => op('update_check', { timeout_ms: Number(timeoutMs) }),
    updateInstall: (version) => op('update_install', { version: String(version) }),
  };
  Object.defineProperty(window, '__KESTRELON__', { value: Object.freeze(shell) });
  Object.defineProperty(window, '__kestrelonDeliver', { value: deliver });
})();)JS";

std::string echoed_text(std::string_view text) {
  const std::string_view kept = utf8::first_chars(text, kMaxEchoChars);
  std::string out(kept);
  // The sizes differ only when something was cut: 100 characters come back unchanged, 101 come
  // back as the first 100 and the ellipsis, however many bytes each takes.
  if (kept.size() < text.size()) out += "\u2026";
  return out;
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += echoed_text(name);
  text += " not found";
  return text;
}

std::string reply_text(const CommandReply& reply) {
  std::string text;
  if (reply) {
    text = "{\"ok\":";
    // The value's text goes in as it was written, which keeps a record's field order. An error is
    // plain text and has to be quoted and escaped to keep the reply valid JSON.
    text += reply->text();
  } else {
    text = "{\"err\":";
    json::append_quoted(text, reply.error());
  }
  text += '}';
  return text;
}

std::expected<Call, std::string> decode_call(std::string_view text) {
  // The page's calls are held to the local API's limit on a request body.
  if (text.size() > kMaxCallBytes) {
    return std::unexpected("a command call is too large (more than " +
                           std::to_string(kMaxCallBytes) + " bytes)");
  }
  // Parsing comes after the size check, so an oversized message is refused without being parsed.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("a command call is not valid JSON: " + parsed.error().text());
  // A text under "op" wins even when "cmd" is there too. An "op" of another type is ignored and
  // the message is tried as a command.
  if (const json::Value* op = parsed->find("op"); op && op->is_string()) {
    // op points into parsed, so the name is copied out before parsed is moved into the call.
    std::string name = op->as_string();
    return Call{true, std::move(name), std::move(*parsed)};
  }
  const json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || !cmd->is_string())
    return std::unexpected(std::string("a command call needs a name"));
  const json::Value* args = parsed->find("args");
  // Only absent arguments become {}; an explicit null is passed on as null.
  return Call{false, cmd->as_string(), args != nullptr ? *args : json::Value(json::Object())};
}

std::string operation_text(const json::Value& call, std::string_view key) {
  const json::Value* v = call.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::vector<std::filesystem::path> operation_paths(const json::Value& call) {
  std::vector<std::filesystem::path> paths;
  // A lone text under "paths" gives an empty result; the page's script wraps a single path in a
  // list before sending it.
  if (const json::Value* list = call.find("paths"); list != nullptr && list->is_array())
    for (const json::Value& p : list->as_array())
      if (p.is_string()) paths.emplace_back(p.as_string());
  return paths;
}

std::chrono::milliseconds update_check_timeout(const json::Value& call) {
  // The page's time-out, kept within reason whatever the page sends.
  const json::Value* t = call.find("timeout_ms");
  // A time-out the page leaves undefined becomes NaN in the script, which JSON writes as null, so
  // it ends up at the 15 s default.
  double ms = t != nullptr && t->is_number() ? t->as_number() : 15000.0;
  // Written as a negation so that NaN, which fails every comparison, also becomes 1000. Both
  // bounds come before the cast, because converting a double that the integer type cannot hold is
  // undefined. 2500.9 passes both and is cut to 2500.
  if (!(ms >= 1000.0)) ms = 1000.0;
  if (ms > 120000.0) ms = 120000.0;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace kestrelon::desktop
