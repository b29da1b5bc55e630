// kestrelon-harness: the live session and the local API in one process, started from
// the command line, for black-box checks of the API from outside. It is a test tool: no
// window, no tray, no key store. A writer or speaker is set up only when the base URL
// of one (normally a loopback fake) is named; its key comes from the usual environment
// variable. Everything is logged to standard error.
//
//   kestrelon-harness --data DIR [--content DIR]... [--port N] [--token-file FILE]
//                     [--hosted-url URL] [--anthropic-url URL] [--cartesia-url URL]
//
// --port 0 takes a free port; the "local API listening" line names it. Ends on SIGINT
// or SIGTERM, or with status 1 when the session cannot be built or the API cannot bind.
#include <algorithm>
#include <array>
#include <cstdlib>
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
#include "core/prompt.hpp"
#include "core/settings.hpp"
#include "core/uuid.hpp"
#include "providers/anthropic_writer.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "session/clips/clip_video.hpp"
#include "session/clips/clips.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"
#include "shell/session_parts.hpp"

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

bool write_replacing(const fs::path& path, std::string_view text) {
  const fs::path tmp = fs::path(path.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, path, ec);
  return !ec;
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

SessionSettings load_settings(const fs::path& path) {
  if (auto text = read_text(path)) {
    if (auto read = read_settings_json(*text)) return *read;
    spdlog::warn("settings file unreadable, using the defaults error={}",
                 read_settings_json(*text).error().text());
  }
  return default_settings();
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Installs the writer and speaker of the named services; false when a key is missing.
bool set_up_providers(Session& session, const std::string& hosted_url,
                      const std::string& anthropic_url, const std::string& cartesia_url) {
  if (!hosted_url.empty()) {
    auto token = env("KESTRELON_DEVICE_TOKEN");
    if (!token) {
      spdlog::error("--hosted-url needs KESTRELON_DEVICE_TOKEN");
      return false;
    }
    HostedConfig writer{hosted_url, *token, hosted_client(std::chrono::seconds(30))};
    HostedConfig speaker{hosted_url, *token, hosted_client(std::chrono::seconds(60))};
    set_writer(session, std::make_shared<HostedWriter>(std::move(writer)));
    set_speaker(session, std::make_shared<HostedSpeaker>(std::move(speaker)));
  }
  if (!anthropic_url.empty()) {
    auto key = env("ANTHROPIC_API_KEY");
    if (!key) {
      spdlog::error("--anthropic-url needs ANTHROPIC_API_KEY");
      return false;
    }
    AnthropicConfig config;
    config.key = *key;
    config.base_url = anthropic_url;
    set_writer(session, std::make_shared<AnthropicWriter>(std::move(config)));
  }
  if (!cartesia_url.empty()) {
    auto key = env("CARTESIA_API_KEY");
    if (!key) {
      spdlog::error("--cartesia-url needs CARTESIA_API_KEY");
      return false;
    }
    std::string base = cartesia_url;
    while (base.ends_with('/'))
      base.pop_back();
    CartesiaConfig config;
    config.key = *key;
    config.ws_url = base + "/tts/websocket";
    config.bytes_url = base + "/tts/bytes";
    if (config.ws_url.starts_with("http")) config.ws_url.replace(0, 4, "ws");
    set_speaker(session, std::make_shared<CartesiaSpeaker>(std::move(config)));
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
  const SessionSettings settings = load_settings(data / "settings.json");
  auto made = session_new(roots, settings, std::move(options));
  if (!made) {
    spdlog::error("session not built error={}", format_content_error(made.error()));
    return 1;
  }
  std::shared_ptr<Session> session = *made;
  set_stinger_root(*session, data / "stingers");
  ClipConfig clips;
  clips.dir = data / "clips";
  clips.ffmpeg = resolve_ffmpeg(settings.clip_ffmpeg);
  clips.clip_seconds = std::max<std::uint32_t>(settings.clip_seconds, 5);
  set_clip_config(*session, std::move(clips));
  if (!set_up_providers(*session, hosted_url, anthropic_url, cartesia_url)) return 1;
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
