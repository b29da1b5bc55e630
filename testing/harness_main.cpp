// kestrelon-harness: the live session and the local API in one process, started from
// the command line, for black-box checks of the API from outside. It is a test tool: no
// window, no tray, no key store. The providers are built from the settings and the keys
// in the environment through the program's own provider set-up; a service named by its
// base URL (normally a loopback fake) takes its role, and then its key must be in the
// environment. Everything is logged to standard error.
//
//   kestrelon-harness --data DIR [--content DIR]... [--port N] [--token-file FILE]
//                     [--hosted-url URL] [--anthropic-url URL] [--cartesia-url URL]
//
// --port 0 takes a free port; the "local API listening" line names it. Ends on SIGINT
// or SIGTERM, or with status 1 when the session cannot be built or the API cannot bind.
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/server.hpp"
#include "core/durable_file.hpp"
#include "core/prompt.hpp"
#include "core/settings.hpp"
#include "core/uuid.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"
#include "shell/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "shell/session_parts.hpp"
#include "shell/settings_file.hpp"

namespace {

using namespace kestrelon;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t kMinTokenBytes = 16;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The token file is private from the moment it exists.
bool write_replacing(const fs::path& path, std::string_view text) {
  return write_file_durable(path, text, kFileModePrivate).has_value();
}

// The token in the file when it is long enough, else a new one written there.
std::optional<std::string> load_or_make_token(const fs::path& path) {
  if (auto text = read_text(path)) {
    const std::string_view trimmed = trim_unicode_white(*text);
    if (trimmed.size() >= kMinTokenBytes) return std::string(trimmed);
  }
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  std::string token;
  for (const std::uint8_t b : bytes)
    token += fmt::format("{:02x}", b);
  if (!write_replacing(path, token)) return std::nullopt;
  return token;
}

// The services named on the command line (normally loopback fakes) choose the tiers of
// their roles; each needs its key in the environment.
bool name_services(SessionSettings& settings, ProviderEndpoints& endpoints, const KeyStore& keys,
                   const std::string& hosted_url, const std::string& anthropic_url,
                   const std::string& cartesia_url) {
  if (!hosted_url.empty()) {
    if (!keys.read_key(KeyKind::relay)) {
      spdlog::error("--hosted-url needs KESTRELON_DEVICE_TOKEN");
      return false;
    }
    endpoints.hosted = hosted_url;
    settings.writer = WriterTier::hosted();
    settings.speaker = SpeakerTier::hosted();
    settings.speaker_auto = false;
  }
  if (!anthropic_url.empty()) {
    if (!keys.read_key(KeyKind::anthropic)) {
      spdlog::error("--anthropic-url needs ANTHROPIC_API_KEY");
      return false;
    }
    endpoints.anthropic = anthropic_url;
    if (settings.writer.kind != WriterKind::AnthropicByok) {
      settings.writer = WriterTier::anthropic_byok("claude-haiku-4-5");
    }
  }
  if (!cartesia_url.empty()) {
    if (!keys.read_key(KeyKind::cartesia)) {
      spdlog::error("--cartesia-url needs CARTESIA_API_KEY");
      return false;
    }
    const ProviderEndpoints at = endpoints_at(cartesia_url);
    endpoints.cartesia_ws = at.cartesia_ws;
    endpoints.cartesia_bytes = at.cartesia_bytes;
    if (settings.speaker.kind != SpeakerKind::CartesiaByok) {
      settings.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
    }
    settings.speaker_auto = false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The live session and the local API, for checks from outside"};
  std::string data_dir;
  std::vector<std::string> content_dirs;
  unsigned port = kApiPort;
  std::string token_file;
  std::string hosted_url;
  std::string anthropic_url;
  std::string cartesia_url;
  unsigned threads = 2;
  app.add_option("--data", data_dir, "data folder (settings.json, api_token, content)")->required();
  app.add_option("--content", content_dirs, "built-in content root, before the user root");
  app.add_option("--port", port, "port on 127.0.0.1 (0: a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--token-file", token_file, "API token file (default: <data>/api_token)");
  app.add_option("--hosted-url", hosted_url, "hosted service for writing and speaking");
  app.add_option("--anthropic-url", anthropic_url, "Anthropic Messages API for writing");
  app.add_option("--cartesia-url", cartesia_url, "Cartesia for speaking");
  app.add_option("--threads", threads, "runtime threads")->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);

  // Every module logger is made from the default one: set it before anything logs.
  spdlog::set_default_logger(spdlog::stderr_color_mt("kestrelon"));
  spdlog::set_level(spdlog::level::info);

  const fs::path data(data_dir);
  const fs::path user_root = data / "content";
  std::error_code ec;
  fs::create_directories(user_root / "personas", ec);
  fs::create_directories(user_root / "presets", ec);
  std::vector<fs::path> roots(content_dirs.begin(), content_dirs.end());
  roots.push_back(user_root);

  const fs::path token_path = token_file.empty() ? data / "api_token" : fs::path(token_file);
  std::optional<std::string> token = load_or_make_token(token_path);
  if (!token) {
    spdlog::error("API token file not writable path={}", token_path.string());
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  SessionOptions options;
  options.executor = io.get_executor();
  options.blocking = std::make_shared<BlockingPool>(4);
  // The microphone, clip bed, clips, stinger sets and viewer relay, as the program has them.
  install_session_parts(options.hooks);
  // Keys come from the environment alone: the harness never touches a key store.
  const KeyStore keys(nullptr);
  ProviderEndpoints endpoints;
  SessionSettings settings = load_settings(DataFolder(data));
  if (!name_services(settings, endpoints, keys, hosted_url, anthropic_url, cartesia_url)) return 1;
  auto made = session_new(roots, settings, std::move(options));
  if (!made) {
    spdlog::error("session not built error={}", format_content_error(made.error()));
    return 1;
  }
  std::shared_ptr<Session> session = *made;
  set_stinger_root(*session, data / "stingers");
  // Every role, the clips included, is built as the program builds it.
  auto providers = ProviderSetup::create(keys, DataFolder(data), std::move(endpoints));
  providers->build_providers(session);
  if (auto opened = open_output(*session); !opened) {
    spdlog::warn("audio not opened at startup error={}", opened.error().text());
  }

  int status = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the session waits for its tasks, which need the runtime: it runs on a thread
  // of its own, as the program's Quit does, and the runtime stops after it.
  std::thread stopper;
  signals.async_wait([&](const boost::system::error_code&, int) {
    stopper = std::thread([&] {
      session_stop(session);
      io.stop();
    });
  });
  ApiState state{std::move(token), make_api_session(session), session->blocking};
  asio::co_spawn(
      io,
      [&, state = std::move(state)]() -> asio::awaitable<void> {
        auto served = co_await serve_api(state, static_cast<std::uint16_t>(port));
        if (!served) {
          spdlog::error("local API failed error={}", served.error().message());
          status = 1;
          io.stop();
        }
      },
      asio::detached);
  session_start(session);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&io] { io.run(); });
  io.run();
  io.stop();
  if (stopper.joinable()) stopper.join();
  for (auto& t : pool)
    t.join();
  spdlog::info("harness stopped");
  return status;
}
