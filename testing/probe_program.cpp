/*
 * Starts the probe program on a desktop and sorts its output into reports, log text and the API
 * port. The one place that reads the output is read_line(); next_report() and wait_port() both
 * call it until what they want has turned up or time is out. Whatever else arrives meanwhile is
 * stored in reports_, port_ or log_, so the two can be called in either order. api() needs a port
 * that one of them has already met.
 */
#include "testing/probe_program.hpp"

#include <signal.h>

#include <regex>

namespace kestrelon::testing {

namespace {

constexpr std::string_view kReport = "probe ";

}  // namespace

const json::Value& report_at(const json::Value& report,
                             std::initializer_list<std::string_view> path) {
  // The result is a reference, so the null for a missing key must outlive the call. A found value
  // is a reference into the report, which must outlive its use. An empty path gives the report
  // itself.
  static const json::Value missing;
  const json::Value* here = &report;
  for (std::string_view key : path) {
    here = here->find(key);
    if (here == nullptr) return missing;
  }
  return *here;
}

std::expected<std::unique_ptr<ProbeProgram>, std::string> ProbeProgram::start(
    const DesktopSession& desktop, const ProbeOptions& options) {
  std::unique_ptr<ProbeProgram> p(new ProbeProgram());
  write_file(p->dir_ / "probe.js", options.script);
  std::vector<std::pair<std::string, std::optional<std::string>>> vars{
      {"XDG_DATA_HOME", (p->dir_ / "data").string()},
      {"KESTRELON_PROBE_SCRIPT", (p->dir_ / "probe.js").string()}};
  if (options.with_page) vars.emplace_back("KESTRELON_PROBE_WITH_PAGE", "1");
  // The caller's variables come last and are applied in order, so they win over the defaults
  // above, and one without a value can take a default out.
  vars.insert(vars.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = desktop.env();
  for (const auto& [key, value] : vars)
    env = environment_with(env, key, value ? &*value : nullptr);
  // The port is given as 0, so the real number is known only when read_line() finds it in the log.
  auto program = PipedProgram::start(
      {options.program.string(), "--api-port", "0", "--hotkeyd", options.hotkeyd.string()}, env);
  if (!program) return std::unexpected(program.error());
  p->program_ = std::move(*program);
  return p;
}

std::expected<std::unique_ptr<ProbeProgram>, std::string> ProbeProgram::start(
    const ProbeOptions& options) {
  auto desktop = DesktopSession::start({.keyring = true});
  if (!desktop) return std::unexpected("no private desktop: " + desktop.error());
  // The other overload only borrows the desktop; ownership passes to the object once the program
  // runs. own_desktop_ is declared before program_, and members are destroyed in reverse order, so
  // the program goes before its desktop.
  auto probe = start(**desktop, options);
  if (!probe) return std::unexpected("the program did not start: " + probe.error());
  (*probe)->own_desktop_ = std::move(*desktop);
  return probe;
}

bool ProbeProgram::read_line(std::chrono::milliseconds limit) {
  std::optional<std::string> line = program_->next_line(limit);
  if (!line) return false;
  // A line with the prefix whose rest does not parse as JSON is not lost: it falls through to the
  // log.
  if (line->starts_with(kReport)) {
    auto parsed = json::parse(std::string_view(*line).substr(kReport.size()));
    if (parsed) {
      reports_.push_back(std::move(*parsed));
      return true;
    }
  }
  static const std::regex listening("local API listening addr=127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  if (!port_ && std::regex_search(*line, m, listening))
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  log_ += *line;
  log_ += '\n';
  return true;
}

std::optional<json::Value> ProbeProgram::next_report(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (reports_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    // The result is not needed, since a line may have been log text: the loop looks at reports_
    // again. One wait lasts at most a second, so with 2500 ms left the first takes up to 1000.
    read_line(std::min(left, std::chrono::milliseconds(1000)));
  }
  json::Value report = std::move(reports_.front());
  reports_.erase(reports_.begin());
  return report;
}

std::optional<std::uint16_t> ProbeProgram::wait_port(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A port met earlier, for instance during next_report(), is returned without reading.
  while (!port_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    read_line(std::min(left, std::chrono::milliseconds(1000)));
  }
  return port_;
}

std::string ProbeProgram::token() const {
  return read_file(data() / "api_token");
}

HttpReply ProbeProgram::api(std::string_view method, std::string_view target,
                            std::string_view body) {
  // Without a known port nothing is sent and an empty reply comes back, so call wait_port() first.
  if (!port_) return {};
  std::vector<std::string> headers{"Authorization: Bearer " + token()};
  // The JSON content type is sent only along with a body.
  if (!body.empty()) headers.emplace_back("Content-Type: application/json");
  return http_request(*port_, method, target, headers, body);
}

std::string ProbeProgram::output() const {
  return "log:\n" + log_ + "standard error:\n" + program_->err();
}

int ProbeProgram::stop(std::chrono::milliseconds limit) {
  ::kill(program_->pid(), SIGTERM);
  // wait() stores the exit code, which also keeps the destructor from killing a pid that is
  // already reaped.
  return program_->wait(limit);
}

}  // namespace kestrelon::testing
