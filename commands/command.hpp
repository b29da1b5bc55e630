// What every UI command is made of: its reply, the reader of its arguments and the two
// shapes of a body (one that answers on the main thread, one that runs as a task).
//
// The readers give either the value or the whole refusal text that the page gets:
//   "invalid args `{key}` for command `{command}`: {message}"
// where the message is "command {command} missing required key {key}" for a required
// key that is absent (or arguments that are not an object), and the JSON reader's own
// description for a value of the wrong kind. An optional argument that is absent or null
// reads as none and never fails. Keys that a command does not read are ignored.
//
// Thread safety: Args is a plain value; its readers are const and reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/enums.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_written.hpp"

namespace kestrelon {
struct AppState;
}

namespace kestrelon::commands {

// What a body answers: its result as a JSON value (the dispatcher writes it compact), or
// its error text exactly as the page gets it. A record's reply keeps its fields' declared
// order when it is made with json::Written::record(r); a plain json::Value is written
// with its object keys in ascending order (as passed-on values must be).
using Reply = std::expected<json::Written, std::string>;

// One call's command name and arguments object.
class Args {
 public:
  Args(std::string command, json::Value args);

  std::string_view command() const { return command_; }
  const json::Value& value() const { return args_; }

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> text_or_null(std::string_view key) const;
  // A whole number from 0 to 2^64 - 1.
  std::expected<std::uint64_t, std::string> count(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  // Required, any JSON value.
  std::expected<json::Value, std::string> any(std::string_view key) const;
  // Required; read with the record's own reader (json::from_value<T>).
  template <class T>
  std::expected<T, std::string> record(std::string_view key) const;
  // A key kind's name ("anthropic", ..., "relay_restore").
  std::expected<KeyKind, std::string> key_kind(std::string_view key) const;
  // A priority's name, or none when absent or null.
  std::expected<std::optional<Priority>, std::string> priority_or_null(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {message}".
  std::string refusal(std::string_view key, std::string_view message) const;

 private:
  // The value under the key, or the refusal for a missing required key.
  std::expected<const json::Value*, std::string> required(std::string_view key) const;
  // The value under the key; nullptr when absent or null.
  const json::Value* present(std::string_view key) const;
  template <class T>
  std::expected<T, std::string> read_as(std::string_view key, const json::Value& v) const;

  std::string command_;
  json::Value args_;
};

// A main-thread body: runs on the calling (main) thread and answers at once.
using MainBody = Reply (*)(AppState& state, const Args& args);
// A task body: runs as a coroutine on the session's executor (state.session->runtime.executor).
using TaskBody = boost::asio::awaitable<Reply> (*)(std::shared_ptr<AppState> state, Args args);

template <class T>
std::expected<T, std::string> Args::read_as(std::string_view key, const json::Value& v) const {
  auto read = json::from_value<T>(v);
  if (!read) return std::unexpected(refusal(key, read.error().text()));
  return std::move(*read);
}

template <class T>
std::expected<T, std::string> Args::record(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_as<T>(key, **v);
}

}  // namespace kestrelon::commands
