// The bridge between the page and the program, in plain types so that the command
// dispatcher and the shell's services can plug into it without seeing the window layer.
//
// A command call is a name and the page's JSON arguments; it is answered once, with a
// JSON value or an error text. Events go from the program to the page as a name and a
// JSON payload.
//
// The page's side, installed into the page before its own script runs:
//   window.__KESTRELON__.invoke(name, args)   resolves with the value, fails with the text
//   window.__KESTRELON__.listen(event, fn)    resolves with a function that unsubscribes;
//                                             fn gets the payload alone
//   window.__KESTRELON__.openUrl(url), .openPath(path), .revealItemInDir(path or paths),
//   .version(), .restart()                    the shell's own operations
//   .updateCheck(timeoutMs)                   the found update {version, date, body} or null
//   .updateInstall(version)                   downloads, verifies and installs it; its
//                                             progress comes as kUpdateProgressEvent
//
// Thread safety: plain values and pure functions; a Respond may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_written.hpp"

namespace kestrelon::desktop {

// What a command answers: its value, or its error text (given to the page as it stands).
// A value that carries its written text (a record, in its fields' order) goes as written.
using CommandReply = std::expected<json::Written, std::string>;

// Answers one call. Callable from any thread and copyable; the first answer counts and
// later ones are dropped. The answer reaches the page on the main thread. A call whose
// every copy of its responder is dropped unanswered fails with kUnansweredText.
using Respond = std::function<void(CommandReply)>;

// Receives every command call of the page, on the main thread, before the call is
// answered. It may answer at once or hand the responder to another thread. It returns
// false when it does not know the name; the shell then answers "Command {name} not
// found" itself.
using Dispatcher = std::function<bool(std::string_view name, json::Value args, Respond respond)>;

// Sends an event to every page of the program; callable from any thread. A page that is
// not there, or not ready, misses the event; nothing is reported. A payload that carries
// its written text (a record in its fields' order, a line as its writer wrote it) reaches
// the page as written.
using EmitEvent = std::function<void(std::string_view event, json::Written payload)>;

// The updater's operations as the page calls them (updateCheck, updateInstall). Each is
// called on the main thread and answers through its responder, from any thread; an absent
// one is refused as an operation that is not granted.
struct UpdateOperations {
  std::function<void(std::chrono::milliseconds timeout, Respond respond)> check;
  std::function<void(std::string version, Respond respond)> install;
};

inline constexpr std::string_view kUnansweredText = "the command ended without an answer";

// The largest command call the page may send, the local API's largest request body: the
// page's path into the session holds what the API's path holds.
inline constexpr std::size_t kMaxCallBytes = 2 * 1024 * 1024;
// At most this many characters of a text the page sent come back in an error.
inline constexpr std::size_t kMaxEchoChars = 100;

// The text as an error shows it: its first kMaxEchoChars characters, followed by "…"
// when it was longer.
std::string echoed_text(std::string_view text);

// "Command {name} not found": the answer to a name that no one handles (the name as
// echoed_text gives it).
std::string command_not_found_text(std::string_view name);

// The page's side of the bridge above, installed into the program's own page before its
// script runs. Calls go as JSON texts on the channel kBridgeChannel; each is answered
// with reply_text, which one parser in the script turns into the value or the error.
// Events reach the page through window.__kestrelonDeliver(event, payload).
extern const char* const kBridgeScript;
inline constexpr const char* kBridgeChannel = "kestrelon";

// The text the page's script receives for an answer: {"ok":value} or {"err":"text"}.
std::string reply_text(const CommandReply& reply);

// One call of the page, as decoded from the text it sent.
struct Call {
  // One of the shell's own operations (open_url, version, ...), not a command.
  bool operation = false;
  // The command's or the operation's name.
  std::string name;
  // A command's arguments ({} when the page sent none); an operation's whole message,
  // from which it reads its fields.
  json::Value args;
};

// Decodes a call; the error is the answer to give the page (a call over kMaxCallBytes,
// one that is not JSON, one without a name).
std::expected<Call, std::string> decode_call(std::string_view text);

// The fields of an operation's message, read leniently: the page's script sends them
// typed, and anything else reads as empty.
// The text at the key; empty when it is absent or not a text.
std::string operation_text(const json::Value& call, std::string_view key);
// The texts of the list "paths"; others are passed over.
std::vector<std::filesystem::path> operation_paths(const json::Value& call);
// The update check's time limit "timeout_ms", kept between 1 s and 120 s (15 s when absent).
std::chrono::milliseconds update_check_timeout(const json::Value& call);

}  // namespace kestrelon::desktop
