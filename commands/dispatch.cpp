#include "commands/dispatch.hpp"

#include <fmt/format.h>
#include <exception>
#include <utility>

#include "commands/adapter_commands.hpp"
#include "commands/audition_commands.hpp"
#include "commands/cloud_commands.hpp"
#include "commands/device_commands.hpp"
#include "commands/hotkey_commands.hpp"
#include "commands/key_commands.hpp"
#include "commands/obs_commands.hpp"
#include "commands/persona_file_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/stinger_commands.hpp"
#include "commands/stt_model_commands.hpp"
#include "commands/voice_commands.hpp"
#include "core/blocking_pool.hpp"
#include "core/task_set.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

namespace {

// The table: one line a command, in three arrays (each keeps a first empty line, so that
// none is ever empty).
constexpr MainCommand kMainCommands[] = {
    {"", nullptr},
    {"mute", &mute},
    {"unmute", &unmute},
    {"trigger", &trigger},
    {"get_status", &get_status},
    {"get_settings", &get_settings},
    {"recent_activity", &recent_activity},
    {"hotkey_status", &hotkey_status},
    {"api_token", &api_token},
    {"api_url", &api_url},
    {"set_settings", &set_settings},
    {"get_content", &get_content},
    // personas, hotkeys, adapters
    {"get_persona", &get_persona},
    {"save_persona", &save_persona},
    {"delete_persona", &delete_persona},
    {"get_hotkeys", &get_hotkeys},
    {"set_hotkeys", &set_hotkeys},
    {"list_adapters", &list_adapters},
    {"gsi_cs2_cfg", &gsi_cs2_cfg},
    {"gsi_dota2_cfg", &gsi_dota2_cfg},
    // devices, clips, OBS, voices, personas' voices
    {"get_devices", &get_devices},
    {"set_persona_voice", &set_persona_voice},
    // stinger sets, the local speech model
    {"list_stinger_sets", &list_stinger_sets},
    {"delete_stinger_set", &delete_stinger_set},
    {"local_stt_info", &local_stt_info},
    {"delete_stt_model", &delete_stt_model},
};

constexpr TaskCommand kTaskCommands[] = {
    {"", nullptr},
    // devices, clips, OBS, voices, personas' voices
    {"test_output", &test_output},
    {"export_clip", &export_clip},
    {"obs_test", &obs_test},
    {"obs_inputs", &obs_inputs},
    {"list_voices", &list_voices},
    {"preview_voice", &preview_voice},
    {"audition_persona", &audition_persona},
    // stinger sets, the local speech model
    {"render_stingers", &render_stingers},
    {"download_stt_model", &download_stt_model},
    // the hosted account
    {"cloud_status", &cloud_status},
    {"cloud_register", &cloud_register},
    {"cloud_email_start", &cloud_email_start},
    {"cloud_email_verify", &cloud_email_verify},
    {"cloud_redeem", &cloud_redeem},
    {"cloud_rotate_restore_key", &cloud_rotate_restore_key},
    {"cloud_devices", &cloud_devices},
    {"cloud_revoke_device", &cloud_revoke_device},
};

// The commands that talk to the keyring, which may take up to its limit to answer. (The
// hosted account's tasks make their keyring calls on the same lane.)
constexpr KeyLaneCommand kKeyLaneCommands[] = {
    {"", nullptr},
    {"set_key", &set_key},
    {"clear_key", &clear_key},
    {"get_key_status", &get_key_status},
    {"unlock_keyring", &unlock_keyring},
    {"cloud_unlink", &cloud_unlink},
};

// A body that throws answers with the exception's text rather than leaving the page
// waiting.
Reply run_main(MainBody body, AppState& state, const Args& args) {
  try {
    return body(state, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

boost::asio::awaitable<void> run_task(TaskBody body, std::shared_ptr<AppState> state,
                                      std::string name, json::Value args, Respond respond) {
  Reply reply;
  try {
    reply = co_await body(std::move(state), Args(std::move(name), std::move(args)));
  } catch (const std::exception& e) {
    reply = std::unexpected(std::string(e.what()));
  }
  respond(std::move(reply));
}

boost::asio::awaitable<void> run_on_key_lane(MainBody body, std::shared_ptr<AppState> state,
                                             std::string name, json::Value args, Respond respond) {
  const Args call(std::move(name), std::move(args));
  auto run = [&] { return run_main(body, *state, call); };
  Reply reply;
  try {
    reply = co_await state->key_lane->run(std::move(run));
  } catch (const std::exception& e) {
    reply = std::unexpected(std::string(e.what()));
  }
  respond(std::move(reply));
}

template <class Entry>
const Entry* find(std::span<const Entry> table, std::string_view name) {
  for (const Entry& e : table)
    if (e.body != nullptr && e.name == name) return &e;
  return nullptr;
}

}  // namespace

std::span<const MainCommand> main_commands() {
  return kMainCommands;
}
std::span<const TaskCommand> task_commands() {
  return kTaskCommands;
}
std::span<const KeyLaneCommand> key_lane_commands() {
  return kKeyLaneCommands;
}

std::string state_missing_text(std::string_view command) {
  return fmt::format("state `state` is not registered for command `{}`", command);
}

bool dispatch_command(const std::shared_ptr<AppState>& state, std::string_view name,
                      json::Value args, Respond respond) {
  return dispatch_in(main_commands(), task_commands(), key_lane_commands(), state, name,
                     std::move(args), std::move(respond));
}

bool dispatch_in(std::span<const MainCommand> main, std::span<const TaskCommand> tasks,
                 std::span<const KeyLaneCommand> keys, const std::shared_ptr<AppState>& state,
                 std::string_view name, json::Value args, Respond respond) {
  if (const MainCommand* command = find(main, name)) {
    if (!state) {
      respond(std::unexpected(state_missing_text(name)));
      return true;
    }
    respond(run_main(command->body, *state, Args(std::string(name), std::move(args))));
    return true;
  }
  // The other two kinds answer later, from a task of the session's runtime that the
  // program's task set owns; once the program stops, a command is not started at all.
  auto on_session = [&](auto task, bool key_lane) {
    if (!state || !state->session || !state->tasks || (key_lane && !state->key_lane)) {
      respond(std::unexpected(state_missing_text(name)));
      return true;
    }
    state->tasks->spawn(task());
    return true;
  };
  if (const TaskCommand* command = find(tasks, name)) {
    return on_session(
        [&] {
          return run_task(command->body, state, std::string(name), std::move(args),
                          std::move(respond));
        },
        false);
  }
  if (const KeyLaneCommand* command = find(keys, name)) {
    return on_session(
        [&] {
          return run_on_key_lane(command->body, state, std::string(name), std::move(args),
                                 std::move(respond));
        },
        true);
  }
  return false;
}

}  // namespace kestrelon::commands
