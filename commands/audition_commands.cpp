/*
 * Turns the command's arguments into one audition of the session and its outcome into a reply; the
 * first step that fails ends it with its own error text.
 */
#include "commands/audition_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/content.hpp"
#include "session/line_writing.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

boost::asio::awaitable<Reply> audition_persona(std::shared_ptr<AppState> state, Args args) {
  auto sheet = args.record<Persona>("persona");
  if (!sheet) co_return std::unexpected(std::move(sheet.error()));
  auto situation = args.text("situation");
  if (!situation) co_return std::unexpected(std::move(situation.error()));
  SessionResult<std::optional<std::string>> line =
      co_await audition_line(state->session, std::move(*sheet), std::move(*situation));
  if (!line) co_return std::unexpected(format_session_error(line.error()));
  // The result has two layers: an error is a failed step, while success with no line means the
  // persona passed, which the page also gets as an error.
  if (!*line) co_return std::unexpected(std::string(kAuditionSkipped));
  co_return json::Value(std::move(**line));
}

}  // namespace kestrelon::commands
