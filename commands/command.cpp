/*
 * Turns a command's JSON arguments into typed values, or into the refusal text sent back instead.
 * Required readers look a key up through required() and optional ones through present(); both then
 * convert with read_as, except any(), which hands the value on unconverted. The readers change no
 * state, so they can be called in any order.
 */
#include "commands/command.hpp"

#include <fmt/format.h>

namespace kestrelon::commands {

Args::Args(std::string command, json::Value args)
    : command_(std::move(command)), args_(std::move(args)) {}

std::string Args::refusal(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

std::expected<const json::Value*, std::string> Args::required(std::string_view key) const {
  // A key that holds null counts as found here, so the conversion decides: count() refuses null
  // while any() returns it.
  if (const json::Value* v = args_.find(key)) return v;
  return std::unexpected(
      refusal(key, fmt::format("command {} missing required key {}", command_, key)));
}

const json::Value* Args::present(std::string_view key) const {
  const json::Value* v = args_.find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  return record<std::string>(key);
}

std::expected<std::optional<std::string>, std::string> Args::text_or_null(
    std::string_view key) const {
  const json::Value* v = present(key);
  if (v == nullptr) return std::optional<std::string>();
  // Only absence and null read as none; a present value of the wrong kind, such as 7, is still
  // refused.
  auto read = read_as<std::string>(key, *v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::string>(std::move(*read));
}

std::expected<std::uint64_t, std::string> Args::count(std::string_view key) const {
  return record<std::uint64_t>(key);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  return record<bool>(key);
}

std::expected<json::Value, std::string> Args::any(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // The first dereference opens the expected, the second follows the pointer, so the caller gets
  // its own Value.
  return **v;
}

std::expected<KeyKind, std::string> Args::key_kind(std::string_view key) const {
  return record<KeyKind>(key);
}

std::expected<std::optional<Priority>, std::string> Args::priority_or_null(
    std::string_view key) const {
  const json::Value* v = present(key);
  if (v == nullptr) return std::optional<Priority>();
  auto read = read_as<Priority>(key, *v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Priority>(*read);
}

}  // namespace kestrelon::commands
