// kestrelon-bridge-probe: the desktop program with the UI commands, showing a page whose
// script is the file named by KESTRELON_PROBE_SCRIPT (an ES module) instead of the page
// built in. The script drives the commands through the real bridge; what it passes to
// the command "probe_report" is printed on standard output as one line
// "probe {compact JSON}". Every other command goes to the commands' dispatcher.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/page_files.hpp"
#include "testing/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace kestrelon;
  const char* script = std::getenv("KESTRELON_PROBE_SCRIPT");
  if (script == nullptr) {
    std::fprintf(stderr, "kestrelon-bridge-probe: KESTRELON_PROBE_SCRIPT is not set\n");
    return 2;
  }
  std::map<std::string, std::string> files{
      {"index.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestrelon</title>"
       "<script type=\"module\" src=\"/assets/probe.js\"></script></head>"
       "<body><p>probe</p></body></html>"},
      {"assets/probe.js", testing::read_file(script)}};
  static std::mutex out;
  desktop::CommandDispatcher dispatcher = [](const std::shared_ptr<AppState>& state,
                                             std::string_view name, json::Value args,
                                             desktop::Respond respond) {
    if (name == "probe_report") {
      {
        std::lock_guard lock(out);
        std::printf("probe %s\n", json::write(args).c_str());
        std::fflush(stdout);
      }
      respond(json::Value());
      return true;
    }
    return commands::dispatch_command(state, name, std::move(args), std::move(respond));
  };
  return desktop::run(argc, argv, dispatcher, desktop::page_from_map(std::move(files)));
}
