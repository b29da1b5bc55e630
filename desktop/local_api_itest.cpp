// The shared black-box checks of the local API (testing/local_api_checks.hpp) against
// kestrelon-desktop, started as a streamer starts it with a fresh data folder and the
// built-in content.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/program_test_support.hpp"
#include "testing/local_api_checks.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

// Lets the shared checks drive the real program. start() fills program_ and port_, so port() is 0
// before it, and stop() must come after it.
class DesktopUnderTest : public testing::ApiProgram {
 public:
  bool start(std::string_view settings) override {
    // Written before the launch so that the file is there when the program starts; empty settings
    // leave no file.
    if (!settings.empty()) testing::write_file(data() / "settings.json", settings);
    program_.emplace(dir_ / "data");
    if (!program_->running()) return false;
    const auto port = program_->wait_port();
    if (!port) return false;
    port_ = *port;
    return true;
  }
  std::uint16_t port() const override { return port_; }
  std::string token() const override { return testing::read_file(data() / "api_token"); }
  std::optional<int> stop() override {
    ::kill(program_->program().pid(), SIGTERM);
    const int code = program_->program().wait(std::chrono::seconds(20));
    program_->read_waiting();
    // A wait result of -1 means no exit code and becomes nullopt.
    return code == -1 ? std::nullopt : std::optional<int>(code);
  }
  std::string log() override {
    if (!program_ || !program_->running()) return {};
    program_->read_waiting();
    return program_->log() + program_->program().err();
  }

 private:
  // The program is given the parent folder, "data"; its settings and token lie in this folder
  // below it.
  std::filesystem::path data() const { return dir_ / "data" / "com.fernhollow.kestrelon"; }

  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the folder outlives it.
  std::optional<DesktopProgram> program_;
  std::uint16_t port_ = 0;
};

}  // namespace
}  // namespace kestrelon::desktop

namespace kestrelon::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Desktop, LocalApi, desktop::DesktopUnderTest);
}  // namespace kestrelon::testing
