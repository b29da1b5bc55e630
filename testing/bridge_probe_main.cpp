// kestrelon-bridge-probe: the desktop program with the UI commands, showing a page whose
// script is the file named by KESTRELON_PROBE_SCRIPT (an ES module) instead of the page
// built in. The script drives the commands through the real bridge; what it passes to
// the command "probe_report" is printed on standard output as one line
// "probe {compact JSON}". Every other command goes to the commands' dispatcher.
//
// With KESTRELON_PROBE_WITH_PAGE set (to anything), the window shows the page built into
// the program instead, with the script as one more same-origin module script of its
// index.html, placed before the page's own scripts (module scripts run in document
// order): the script watches the real page from its first render and reads its DOM.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/page_files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

constexpr std::string_view kProbeTag = "<script type=\"module\" src=\"/assets/probe.js\"></script>";

// The page built in, its index.html carrying the probe's script before its own.
std::optional<desktop::PageSource> built_page_with(std::string probe) {
  desktop::PageSource built = desktop::embedded_page();
  std::optional<desktop::PageFile> index = built("/index.html");
  if (!index) return std::nullopt;
  std::string html = std::move(index->bytes);
  std::size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) return std::nullopt;
  html.insert(at, kProbeTag);
  return [built = std::move(built), html = std::move(html),
          probe = std::move(probe)](std::string_view path) -> std::optional<desktop::PageFile> {
    const std::optional<std::string> name = desktop::page_file_name(path);
    if (name == "index.html") return desktop::PageFile{"text/html", html};
    if (name == "assets/probe.js") return desktop::PageFile{"text/javascript", probe};
    return built(path);
  };
}

}  // namespace
}  // namespace kestrelon

int main(int argc, char** argv) {
  using namespace kestrelon;
  const char* script = std::getenv("KESTRELON_PROBE_SCRIPT");
  if (script == nullptr) {
    std::fprintf(stderr, "kestrelon-bridge-probe: KESTRELON_PROBE_SCRIPT is not set\n");
    return 2;
  }
  desktop::PageSource page;
  if (std::getenv("KESTRELON_PROBE_WITH_PAGE") != nullptr) {
    std::optional<desktop::PageSource> with = built_page_with(testing::read_file(script));
    if (!with) {
      std::fprintf(stderr, "kestrelon-bridge-probe: the built-in page has no index.html\n");
      return 2;
    }
    page = std::move(*with);
  } else {
    page = desktop::page_from_map(
        {{"index.html",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestrelon</title>" +
              std::string(kProbeTag) + "</head><body><p>probe</p></body></html>"},
         {"assets/probe.js", testing::read_file(script)}});
  }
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
  return desktop::run(argc, argv, dispatcher, std::move(page));
}
