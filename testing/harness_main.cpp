// kestrelon-harness: the program's own start-up (shell/program.hpp) without a window,
// started from the command line, for black-box checks of the API from outside. It is a
// test tool: no window, no tray, no key store, no hotkey daemon (a test starts its own).
// The providers are built from the settings and the keys in the environment; a service
// named by its base URL (normally a loopback fake) takes its role, and then its key must
// be in the environment. Everything is logged to standard error.
//
//   kestrelon-harness --data DIR [--content DIR]... [--port N] [--token-file FILE]
//                     [--hosted-url URL] [--anthropic-url URL] [--cartesia-url URL]
//
// --port 0 takes a free port; the "local API listening" line names it. Ends on SIGINT
// or SIGTERM, or with status 1 when the session cannot be built or the API cannot bind.
#include <signal.h>

#include <array>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/server.hpp"
#include "core/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/program.hpp"
#include "shell/provider_setup.hpp"

namespace {

using namespace kestrelon;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The services named on the command line (normally loopback fakes); each takes its role
// and needs its key in the environment.
struct NamedServices {
  std::string hosted;
  std::string anthropic;
  std::string cartesia;
};

// False, with the missing key logged, when a named service has no key.
bool keys_present(const NamedServices& named, const KeyStore& keys) {
  const std::array<std::tuple<const std::string&, KeyKind, const char*>, 3> needs{{
      {named.hosted, KeyKind::relay, "--hosted-url needs KESTRELON_DEVICE_TOKEN"},
      {named.anthropic, KeyKind::anthropic, "--anthropic-url needs ANTHROPIC_API_KEY"},
      {named.cartesia, KeyKind::cartesia, "--cartesia-url needs CARTESIA_API_KEY"},
  }};
  for (const auto& [url, kind, missing] : needs) {
    if (!url.empty() && !keys.read_key(kind)) {
      spdlog::error("{}", missing);
      return false;
    }
  }
  return true;
}

ProviderEndpoints endpoints_of(const NamedServices& named) {
  ProviderEndpoints endpoints;
  if (!named.hosted.empty()) endpoints.hosted = named.hosted;
  if (!named.anthropic.empty()) endpoints.anthropic = named.anthropic;
  if (!named.cartesia.empty()) {
    const ProviderEndpoints at = endpoints_at(named.cartesia);
    endpoints.cartesia_ws = at.cartesia_ws;
    endpoints.cartesia_bytes = at.cartesia_bytes;
  }
  return endpoints;
}

// The tiers of the named services' roles, in place of the settings' own.
void choose_tiers(const NamedServices& named, SessionSettings& settings) {
  if (!named.hosted.empty()) {
    settings.writer = WriterTier::hosted();
    settings.speaker = SpeakerTier::hosted();
    settings.speaker_auto = false;
  }
  if (!named.anthropic.empty() && settings.writer.kind != WriterKind::AnthropicByok)
    settings.writer = WriterTier::anthropic_byok("claude-haiku-4-5");
  if (!named.cartesia.empty()) {
    if (settings.speaker.kind != SpeakerKind::CartesiaByok)
      settings.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
    settings.speaker_auto = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The live session and the local API, for checks from outside"};
  std::string data_dir;
  std::vector<std::string> content_dirs;
  unsigned port = kApiPort;
  std::string token_file;
  NamedServices named;
  unsigned threads = 2;
  app.add_option("--data", data_dir, "data folder (settings.json, api_token, content)")->required();
  app.add_option("--content", content_dirs, "built-in content root, before the user root");
  app.add_option("--port", port, "port on 127.0.0.1 (0: a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--token-file", token_file, "API token file (default: <data>/api_token)");
  app.add_option("--hosted-url", named.hosted, "hosted service for writing and speaking");
  app.add_option("--anthropic-url", named.anthropic, "Anthropic Messages API for writing");
  app.add_option("--cartesia-url", named.cartesia, "Cartesia for speaking");
  app.add_option("--threads", threads, "runtime threads")->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);

  // Every module logger is made from the default one: set it before anything logs.
  spdlog::set_default_logger(spdlog::stderr_color_mt("kestrelon"));
  spdlog::set_level(spdlog::level::info);

  // Ends on a signal: the program stops on this thread, which is not one of its runtime's.
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});

  const fs::path data(data_dir);
  ProgramOptions options;
  options.folder = DataFolder(data);
  options.builtin_content.assign(content_dirs.begin(), content_dirs.end());
  options.api_port = static_cast<std::uint16_t>(port);
  options.token_file = token_file;
  options.threads = threads;
  // Keys come from the environment alone: the harness never touches a key store.
  options.keys = KeyStore(nullptr);
  if (!keys_present(named, options.keys)) return 1;
  options.endpoints = endpoints_of(named);
  options.adjust_settings = [named](SessionSettings& settings) { choose_tiers(named, settings); };
  options.run_hotkeyd = false;

  auto program = start_program(std::move(options));
  if (!program) {
    spdlog::error("session not built error={}", program.error());
    return 1;
  }
  int status = 0;
  if ((*program)->state()->api_port == 0) {
    status = 1;  // the failure is logged
  } else {
    signals_io.run();
  }
  stop_program(**program);
  spdlog::info("harness stopped");
  return status;
}
