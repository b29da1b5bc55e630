// kestrelon-desktop as this folder's integration tests start it: on the private
// desktop, with a data folder of the test's own, a free port for the local API and the
// supervisor tests' scripted stand-in of the hotkey daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/desktop_test_support.hpp"
#include "testing/loopback_http.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {

// One run of the program with a data folder of its own.
class DesktopProgram {
 public:
  // `changes`: variables set (or, without a value, taken out) on top of the desktop's;
  // `keys`: key variables given to the program (the test runner's own are never passed on).
  using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit DesktopProgram(const std::filesystem::path& data_home,
                          std::vector<std::string> extra = {}, const EnvChanges& changes = {},
                          const std::vector<std::pair<std::string, std::string>>& keys = {})
      : data_home_(data_home) {
    std::vector<std::string> env = test_desktop().env();
    const std::string home = data_home.string();
    env = testing::environment_with(env, "XDG_DATA_HOME", &home);
    for (const auto& [name, value] : changes)
      env = testing::environment_with(env, name, value ? &*value : nullptr);
    std::vector<std::string> argv{KESTRELON_DESKTOP_PROGRAM, "--api-port", "0", "--hotkeyd",
                                  KESTRELON_FAKE_HOTKEYD};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = testing::PipedProgram::start(argv, env, keys);
    if (started) program_ = std::move(*started);
  }

  bool running() const { return program_ != nullptr; }
  testing::PipedProgram& program() { return *program_; }
  std::filesystem::path data() const { return data_home_ / "com.fernhollow.kestrelon"; }

  // Reads the log on standard output until the API's port is named.
  std::optional<std::uint16_t> wait_port() {
    const std::regex listening("local API listening addr=127\\.0\\.0\\.1:([0-9]+)");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto line = program_->next_line(std::chrono::seconds(1));
      if (!line) continue;
      log_ += *line + "\n";
      std::smatch m;
      if (std::regex_search(*line, m, listening)) return std::stoi(m[1].str());
    }
    return std::nullopt;
  }
  std::string token() const { return testing::read_file(data() / "api_token"); }
  testing::HttpReply get(std::uint16_t port, std::string_view target) {
    return testing::http_request(port, "GET", target, {"Authorization: Bearer " + token()});
  }
  // Adds the lines that have arrived to the log (all that are left, once it has ended).
  void read_waiting() {
    for (int i = 0; i < 100000 && program_->line_waiting(); ++i)
      log_ += program_->next_line().value_or("") + "\n";
  }
  const std::string& log() const { return log_; }

 private:
  std::filesystem::path data_home_;
  std::unique_ptr<testing::PipedProgram> program_;
  std::string log_;
};

}  // namespace kestrelon::desktop
