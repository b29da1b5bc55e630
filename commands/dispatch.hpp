// The one entry of the page's named commands: dispatch_command matches the name exactly
// against the table of commands, reads the call's arguments and runs the command's body,
// at once on the calling (main) thread, as a task of its own on the session's runtime, or
// on the key lane (a plain body that talks to the keyring, which may take up to its limit
// to answer or hold an unlock prompt open for minutes: it holds neither the window nor the
// blocking pool that carries the lines' audio), and answers the call with the body's
// result or its error text.
//
// A name that is not in the table is not answered: the caller answers it (the desktop
// shell with "Command {name} not found"). A call that arrives before the application
// state exists is answered with kStateMissingText's form.
//
// Main thread only; the responder may be used from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "core/json.hpp"

namespace kestrelon::commands {

// Answers one call; the same type as the desktop bridge's responder.
using Respond = std::function<void(Reply)>;

struct MainCommand {
  std::string_view name;
  MainBody body;
};
struct TaskCommand {
  std::string_view name;
  TaskBody body;
};
// A plain body run on the key lane (AppState::key_lane).
struct KeyLaneCommand {
  std::string_view name;
  MainBody body;
};

// The commands that run on the main thread, those that run as tasks and those that run
// on the key lane.
std::span<const MainCommand> main_commands();
std::span<const TaskCommand> task_commands();
std::span<const KeyLaneCommand> key_lane_commands();

// "state `state` is not registered for command `{command}`".
std::string state_missing_text(std::string_view command);

// Handles one call of the page. True when the name is a command: the call has then been
// answered (main-thread commands) or handed to a task that answers it.
bool dispatch_command(const std::shared_ptr<AppState>& state, std::string_view name,
                      json::Value args, Respond respond);

// As dispatch_command, over the given tables.
bool dispatch_in(std::span<const MainCommand> main, std::span<const TaskCommand> tasks,
                 std::span<const KeyLaneCommand> keys, const std::shared_ptr<AppState>& state,
                 std::string_view name, json::Value args, Respond respond);

}  // namespace kestrelon::commands
