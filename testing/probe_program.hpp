// The tests' probe program (kestrelon-bridge-probe: the desktop program whose page runs a
// script of the test's own) started on a private desktop with a fresh data folder. The
// test reads the script's reports (the "probe {json}" lines) in order with a time limit;
// the rest of the output is the program's log, from which the local API's port is taken.
//
// Not thread-safe; one owner. The destructor kills the program if it still runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/loopback_http.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// The start of a probe script: `k`, the page's command object, and `settle(p)`, which
// turns a command's promise into {ok: value} or {err: text}.
inline constexpr std::string_view kProbePrelude = R"JS(
const k = window.__KESTRELON__;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: String(e) }; } };
)JS";

struct ProbeOptions {
  std::filesystem::path program;  // kestrelon-bridge-probe
  std::filesystem::path hotkeyd;  // the hotkey daemon's stand-in
  std::string script;             // the page script, an ES module
  // Show the page built into the program with the script added, instead of a bare page.
  bool with_page = false;
  // More variables of the program's environment; one without a value is taken out of it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// The value at a path of keys in a report; null when a key is missing.
const json::Value& report_at(const json::Value& report,
                             std::initializer_list<std::string_view> path);

class ProbeProgram {
 public:
  static std::expected<std::unique_ptr<ProbeProgram>, std::string> start(
      const DesktopSession& desktop, const ProbeOptions& options);
  // On a private desktop of its own (with a keyring), stopped after the program.
  static std::expected<std::unique_ptr<ProbeProgram>, std::string> start(
      const ProbeOptions& options);

  // The script's next report; nothing when none came within the limit.
  std::optional<json::Value> next_report(std::chrono::milliseconds limit);
  // The local API's port, once the log has named it (reports read meanwhile are kept).
  std::optional<std::uint16_t> wait_port(std::chrono::milliseconds limit);

  // The program's data folder and the local API's token in it.
  std::filesystem::path data() const { return dir_ / "data" / "com.fernhollow.kestrelon"; }
  std::string token() const;
  // A request to the local API with the token.
  HttpReply api(std::string_view method, std::string_view target, std::string_view body = {});

  // The log so far and standard error, for failure messages.
  std::string output() const;
  // Ends the program with SIGTERM; its exit code (-1 when it had to be killed).
  int stop(std::chrono::milliseconds limit);

 private:
  ProbeProgram() = default;
  // Reads one line within the limit; false when none came.
  bool read_line(std::chrono::milliseconds limit);

  TempDir dir_{"kestrelon-probe"};
  std::unique_ptr<DesktopSession> own_desktop_;
  std::unique_ptr<PipedProgram> program_;
  std::vector<json::Value> reports_;
  std::optional<std::uint16_t> port_;
  std::string log_;
};

}  // namespace kestrelon::testing
