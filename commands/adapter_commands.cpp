/*
 * Answers the adapter commands: the status list, and a configuration text for each of two games.
 * Both texts come from one template, filled with the game's name, heartbeat and data lines, the
 * token, and an address built from the port. Port and token are read from the shared application
 * state at each call, so a text handed out earlier keeps its old values if either changes later.
 */
#include "commands/adapter_commands.hpp"

#include <fmt/format.h>

#include "commands/session_commands.hpp"
#include "core/product.hpp"
#include "integrations/games/session_adapters.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

namespace {

// The games' configuration syntax: quoted keys and values, braces on lines of their own,
// two blanks per level. The two files differ in the address's last segment, the heartbeat
// and the data block.
std::string gsi_config_text(std::string_view game, std::string_view heartbeat,
                            std::string_view data_lines, std::string_view token,
                            std::uint16_t port) {
  // With port 3847 and game "cs2" the address ends in ":3847/gsi/cs2".
  const std::string uri = fmt::format("{}/gsi/{}", local_api_url(port), game);
  // Doubled braces print as single ones. The data lines go in as they are, so each must bring its
  // own four blanks and line end.
  return fmt::format(
      "\"Kestrelon\"\n"
      "{{\n"
      "  \"uri\" \"{}\"\n"
      "  \"timeout\" \"5.0\"\n"
      "  \"buffer\" \"0.1\"\n"
      "  \"throttle\" \"0.1\"\n"
      "  \"heartbeat\" \"{}\"\n"
      "  \"auth\"\n"
      "  {{\n"
      "    \"token\" \"{}\"\n"
      "  }}\n"
      "  \"data\"\n"
      "  {{\n"
      "{}"
      "  }}\n"
      "}}\n",
      uri, heartbeat, token, data_lines);
}

}  // namespace

std::string gsi_cs2_config_text(std::string_view token, std::uint16_t port) {
  return gsi_config_text("cs2", "10.0",
                         "    \"provider\" \"1\"\n"
                         "    \"map\" \"1\"\n"
                         "    \"round\" \"1\"\n"
                         "    \"player_id\" \"1\"\n"
                         "    \"player_state\" \"1\"\n"
                         "    \"player_weapons\" \"1\"\n"
                         "    \"player_match_stats\" \"1\"\n",
                         token, port);
}

std::string gsi_dota2_config_text(std::string_view token, std::uint16_t port) {
  return gsi_config_text("dota2", "30.0",
                         "    \"provider\" \"1\"\n"
                         "    \"map\" \"1\"\n"
                         "    \"player\" \"1\"\n"
                         "    \"hero\" \"1\"\n",
                         token, port);
}

Reply list_adapters(AppState& state, const Args&) {
  return json::Written::record(list_adapters_status(*state.session, state.adapters.get()));
}

Reply gsi_cs2_cfg(AppState& state, const Args&) {
  // Port 0 means that the API is not listening; checking it first keeps a useless address out of
  // the text.
  if (state.api_port == 0) return std::unexpected(std::string(kApiNotListening));
  return json::Value(gsi_cs2_config_text(state.api_token, state.api_port));
}

Reply gsi_dota2_cfg(AppState& state, const Args&) {
  if (state.api_port == 0) return std::unexpected(std::string(kApiNotListening));
  return json::Value(gsi_dota2_config_text(state.api_token, state.api_port));
}

}  // namespace kestrelon::commands
