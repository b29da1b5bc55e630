// The README's recipe for a machine without a display, its keyring step run for real on
// a private desktop: the password typed at its question is the one that the keyring's own
// prompt takes once the keyring has locked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/desktop_session.hpp"
#include "testing/outside_component.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PipedProgram;

// The pid of the process that owns a name on the session bus, or nothing.
std::optional<pid_t> bus_name_owner(const testing::DesktopSession& desktop,
                                    const std::string& name) {
  auto call = PipedProgram::start({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                  desktop.env());
  if (!call) return std::nullopt;
  const std::optional<std::string> line = (*call)->next_line(10s);
  if ((*call)->wait(10s) != 0 || !line) return std::nullopt;
  // "(uint32 1234,)"
  const auto digits = line->find_first_of("0123456789", line->find(' '));
  if (digits == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(line->substr(digits)));
}

// Ends the processes that the bus or the recipe started, by their pids.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit() {
    for (pid_t pid : pids)
      if (pid > 0) ::kill(pid, SIGKILL);
  }
};

std::optional<std::string> login_locked(const testing::DesktopSession& desktop) {
  auto get = PipedProgram::start(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets/collection/login", "--method",
       "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"},
      desktop.env());
  if (!get) return std::nullopt;
  std::optional<std::string> line = (*get)->next_line(10s);
  if ((*get)->wait(10s) != 0) return std::nullopt;
  return line;
}

int run(const testing::DesktopSession& desktop, const std::vector<std::string>& argv,
        const std::string& input = {}) {
  auto p = PipedProgram::start(argv, desktop.env());
  if (!p) return -1;
  if (!input.empty()) (*p)->write_stdin(input);
  (*p)->close_stdin();
  return (*p)->wait(20s);
}

TEST(ReadmeKeyring, ThePasswordTypedAtTheStartUnlocksTheKeyringFromItsPrompt) {
  if (!fs::exists("/usr/libexec/gcr-prompter"))
    KESTRELON_MISSING_COMPONENT("the keyring's prompter (package gcr) is not installed");

  // The bus starts the prompter when the keyring asks for it; no keyring runs before the
  // recipe's.
  auto started = testing::DesktopSession::start({.keyring = false});
  ASSERT_TRUE(started) << started.error();
  const testing::DesktopSession& desktop = **started;
  KillOnExit started_here;
  // The recipe's bus is started inside the desktop session and hands its variables to
  // what it starts; this one has to be told them.
  std::string variables;
  for (const auto& [name, value] : desktop.variables())
    variables += (variables.empty() ? "{'" : ", '") + name + "': '" + value + "'";
  ASSERT_EQ(run(desktop, {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.UpdateActivationEnvironment", variables + "}"}),
            0);

  const std::string readme = testing::read_file(fs::path(KESTRELON_SOURCE_DIR) / "README.md");
  const std::string head = "dbus-run-session -- sh -c '\n";
  const auto from = readme.find(head);
  const auto to = readme.find("      exec tools/start'", from);
  ASSERT_NE(to, std::string::npos);
  const std::string keyring_step = readme.substr(from + head.size(), to - from - head.size());

  const std::string password = "Kestrel pass 7";
  {
    auto recipe = PipedProgram::start({"sh", "-c", keyring_step}, desktop.env());
    ASSERT_TRUE(recipe) << recipe.error();
    (*recipe)->write_stdin(password + "\n");
    (*recipe)->close_stdin();
    ASSERT_EQ((*recipe)->wait(20s), 0) << (*recipe)->err();
  }
  const std::optional<pid_t> keyring = bus_name_owner(desktop, "org.freedesktop.secrets");
  ASSERT_TRUE(keyring);
  started_here.pids.push_back(*keyring);

  const std::vector<std::string> item = {"service", "kestrelon-recipe", "username", "a"};
  std::vector<std::string> store = {"secret-tool", "store", "--label=recipe"};
  store.insert(store.end(), item.begin(), item.end());
  ASSERT_EQ(run(desktop, store, "stored-secret"), 0);
  ASSERT_EQ(run(desktop,
                {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/collection/login']"}),
            0);
  EXPECT_EQ(login_locked(desktop), "(<true>,)");

  // A read of the locked item brings up the prompt; the password is typed into it. The
  // secret comes without a line feed: one is added.
  std::string lookup = "secret-tool lookup";
  for (const std::string& word : item)
    lookup += " " + word;
  auto reading = PipedProgram::start({"sh", "-c", lookup + "; echo"}, desktop.env());
  ASSERT_TRUE(reading) << reading.error();
  (*reading)->close_stdin();
  ASSERT_EQ(run(desktop, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "Unlock"}), 0)
      << "no prompt";
  if (auto prompter = bus_name_owner(desktop, "org.gnome.keyring.SystemPrompter"))
    started_here.pids.push_back(*prompter);
  ASSERT_EQ(run(desktop, {"xdotool", "type", "--delay", "20", password}), 0);
  ASSERT_EQ(run(desktop, {"xdotool", "key", "Return"}), 0);

  EXPECT_EQ((*reading)->next_line(15s), "stored-secret") << "the prompt refused the password";
  EXPECT_EQ((*reading)->wait(5s), 0);
  EXPECT_EQ(login_locked(desktop), "(<false>,)");
}

}  // namespace
}  // namespace kestrelon::desktop
