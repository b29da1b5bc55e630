/*
 * Runs a real OBS inside its own desktop session and talks to it over its WebSocket. Starting
 * writes the configuration first, then spawns the process and polls until the port accepts;
 * killing and restarting act on the process id kept in the object. The obs_ functions need no such
 * object: each takes the port and password, opens its own connection, and blocks the caller while
 * a coroutine runs on a private io_context. Most failures come back as text, but a call that
 * exceeds the time limit throws.
 */
#include "testing/obs_studio.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/obs_client.hpp"
#include "net/obs_messages.hpp"
#include "net/websocket.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon::testing {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Tells only that something accepts connections on the port: the probe is closed at once, with no
// WebSocket handshake.
bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Port and password come from the options, so later calls must use the same pair. With
// authentication required, the server's hello carries the salt and challenge that meter_task()
// answers.
std::string global_ini(const ObsStudioOptions& o) {
  return "[General]\nFirstRun=true\nEnableAutoUpdates=false\nConfirmOnExit=false\n"
         "[BasicWindow]\nSysTrayEnabled=false\n"
         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
         std::to_string(o.port) +
         "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + o.password + "\n";
}

}  // namespace

// Moves the calling thread into a new, empty network namespace; threads and processes it starts
// afterwards inherit it, while sockets already open stay in the old one. The kernel refuses this
// without the needed privilege, and that comes back as an error.
std::expected<void, std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(CLONE_NEWNET)"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The text is built before close(), which could overwrite errno.
  const std::string failure = ok ? std::string() : errno_text("switching on lo");
  ::close(fd);
  if (!ok) return std::unexpected(failure);
  return {};
}

std::expected<std::unique_ptr<ObsStudio>, std::string> ObsStudio::start(ObsStudioOptions options) {
  std::unique_ptr<ObsStudio> obs(new ObsStudio());
  obs->options_ = std::move(options);
  auto desktop = DesktopSession::start();
  if (!desktop) return std::unexpected(desktop.error());
  obs->desktop_ = std::move(*desktop);
  // The file must be in place before launch(), since OBS reads its port and password when it
  // starts.
  write_file(obs->desktop_->home() / ".config/obs-studio/global.ini", global_ini(obs->options_));
  // When OBS runs but never opens its port, this return destroys the object, and the destructor
  // kills the process.
  if (auto launched = obs->launch(); !launched) return std::unexpected(launched.error());
  return obs;
}

std::expected<void, std::string> ObsStudio::launch() {
  std::vector<std::string> env = desktop_->env();
  env.push_back("NO_AT_BRIDGE=1");
  // kill() never lets OBS shut down in order, so the check that would ask about an unclean exit at
  // the next start is switched off.
  auto pid = spawn_program({"obs", "--minimize-to-tray", "--disable-shutdown-check", "--multi"},
                           dir_ / "obs.out", dir_ / "obs.err", &env);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (port_open(options_.port)) return {};
    int status = 0;
    // WNOHANG polls without blocking and reaps OBS if it has ended. Clearing pid_ then matters:
    // the system may reuse the number, and a later kill() would hit another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("obs ended at start: " + read_file(dir_ / "obs.err"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string err = read_file(dir_ / "obs.err");
  // Keeps the end of the output, where the last errors are: of 5000 bytes, the first 3000 go.
  if (err.size() > 2000) err.erase(0, err.size() - 2000);
  // OBS may still be running here and pid_ stays set, so that the next kill() can end it.
  return std::unexpected("obs did not open its WebSocket port within 20 s: " + err);
}

// Does nothing when no process is held, so restart() and the destructor can call it in any state.
void ObsStudio::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_program(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

std::expected<void, std::string> ObsStudio::restart() {
  // On a busy machine a start right after a kill now and then never opens its port;
  // the next start does. Two tries, each with its own limit.
  std::string failures;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // On the second round this also ends a process that the first try left running without an open
    // port.
    kill();
    auto launched = launch();
    if (launched) return {};
    failures += launched.error() + "\n";
  }
  return std::unexpected(failures);
}

ObsStudio::~ObsStudio() {
  kill();
}

namespace {

template <class T>
T run_here(boost::asio::awaitable<T> task) {
  // The coroutine runs on this thread, inside run_for(), which returns early once no work is left.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(std::chrono::seconds(15));
  // A zero wait only asks whether the result is there. Calling get() on an unfinished task would
  // block forever, because nothing runs the io_context any more. An exception thrown in the task
  // comes out of get().
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("OBS call did not finish in time");
  }
  return future.get();
}

// The arguments are taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<std::expected<json::Value, std::string>> call_task(std::uint16_t port,
                                                                          std::string password,
                                                                          std::string type,
                                                                          json::Value data) {
  auto c = co_await net::obs_open("127.0.0.1", port, std::move(password), net::ObsLimits{});
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto r = co_await (*c)->request(std::move(type), std::move(data));
  if (!r) co_return std::unexpected(std::move(r.error().text));
  co_return std::move(*r);
}

// Identify subscribed to the volume meters (a high-volume event outside "all").
boost::asio::awaitable<std::expected<double, std::string>> meter_task(std::uint16_t port,
                                                                      std::string password,
                                                                      std::string name,
                                                                      std::chrono::milliseconds d) {
  auto pair = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port), {});
  if (!pair) co_return std::unexpected(std::move(pair.error().message));
  // The server speaks first: its hello has to be read before identifying, because the
  // authentication string is computed from the salt and challenge in it.
  auto first = co_await pair->receiver.read();
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto hello_json = json::parse(first->data);
  if (!hello_json) co_return std::unexpected(hello_json.error().text());
  auto hello = net::read_obs_hello(*hello_json);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  json::Object id;
  if (hello->auth_required) {
    id.set("authentication", net::obs_auth_string(password, hello->salt, hello->challenge));
  }
  // This one bit, 65536, is the whole subscription, so no other kinds of event are sent on this
  // connection.
  id.set("eventSubscriptions", 1 << 16);
  id.set("rpcVersion", 1);
  json::Object identify;
  identify.set("d", std::move(id));
  identify.set("op", 1);
  // The answer to this message is not awaited separately. It arrives in the loop below and is
  // passed over there, as it has no eventData.
  if (auto sent = co_await pair->sender.send_text(json::write(json::Value(std::move(identify))));
      !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  double sum = 0;
  std::size_t count = 0;
  const auto end = std::chrono::steady_clock::now() + d;
  // The time is checked only between messages. A read that gets nothing goes on until the limit in
  // run_here() stops it.
  while (std::chrono::steady_clock::now() < end) {
    auto m = co_await pair->receiver.read();
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (m->kind != net::WsMessage::Kind::Text) co_return std::unexpected(std::string("closed"));
    auto v = json::parse(m->data);
    if (!v) continue;
    const json::Value* d_ = v->find("d");
    // Each lookup passes a null on, so a message of another shape ends at the check of inputs and
    // is skipped.
    const json::Value* data = d_ ? d_->find("eventData") : nullptr;
    const json::Value* inputs = data ? data->find("inputs") : nullptr;
    if (!inputs || !inputs->is_array()) continue;
    for (const json::Value& input : inputs->as_array()) {
      const json::Value* n = input.find("inputName");
      const json::Value* levels = input.find("inputLevelsMul");
      if (!n || !n->is_string() || n->as_string() != name || !levels || !levels->is_array()) {
        continue;
      }
      for (const json::Value& channel : levels->as_array()) {
        // Only the first number of each channel counts, and empty channels are left out. Two
        // messages with channels at 0.2 and 0.4, then 0.3 and 0.3, give a sum of 1.2 over 4
        // readings, so 0.3.
        if (channel.is_array() && !channel.as_array().empty() &&
            channel.as_array()[0].is_number()) {
          sum += channel.as_array()[0].as_number();
          ++count;
        }
      }
    }
  }
  // Avoids dividing by zero, and keeps an input without readings apart from one that reports
  // zeros, whose mean is 0.
  if (count == 0) co_return std::unexpected("no meter readings for " + name);
  co_return sum / static_cast<double>(count);
}

}  // namespace

std::expected<json::Value, std::string> obs_call(std::uint16_t port, const std::string& password,
                                                 const std::string& type, json::Value data) {
  return run_here(call_task(port, password, type, std::move(data)));
}

// Adds the file to whichever scene is the program scene at that moment, so OBS is asked for its
// name first. The two requests use separate connections.
std::expected<void, std::string> obs_add_media_input(std::uint16_t port,
                                                     const std::string& password,
                                                     const std::string& name,
                                                     const std::filesystem::path& file) {
  auto scenes = obs_call(port, password, "GetSceneList", json::Value(json::Object()));
  if (!scenes) return std::unexpected(scenes.error());
  // Points into the reply held by scenes, which must stay alive until the name is copied below.
  const json::Value* scene = scenes->find("currentProgramSceneName");
  if (!scene || !scene->is_string()) return std::unexpected(std::string("no program scene"));
  json::Object settings;
  settings.set("local_file", file.string());
  // Looping keeps the input playing past the file's end, so a measurement can start at any time.
  settings.set("looping", true);
  settings.set("restart_on_activate", false);
  json::Object data;
  data.set("sceneName", scene->as_string());
  data.set("inputName", name);
  data.set("inputKind", "ffmpeg_source");
  data.set("inputSettings", std::move(settings));
  data.set("sceneItemEnabled", true);
  auto made = obs_call(port, password, "CreateInput", json::Value(std::move(data)));
  if (!made) return std::unexpected(made.error());
  return {};
}

// Reads the volume set on the input, in decibels, whatever is playing; obs_meter_level() measures
// the actual signal.
std::expected<float, std::string> obs_input_db(std::uint16_t port, const std::string& password,
                                               const std::string& name) {
  json::Object data;
  data.set("inputName", name);
  auto r = obs_call(port, password, "GetInputVolume", json::Value(std::move(data)));
  if (!r) return std::unexpected(r.error());
  const json::Value* db = r->find("inputVolumeDb");
  if (!db || !db->is_number()) return std::unexpected(std::string("no inputVolumeDb"));
  return static_cast<float>(db->as_number());
}

// The duration has to stay well below the 15 seconds of run_here(), which also cover connecting
// and identifying; a longer one ends in an exception.
std::expected<double, std::string> obs_meter_level(std::uint16_t port, const std::string& password,
                                                   const std::string& name,
                                                   std::chrono::milliseconds duration) {
  return run_here(meter_task(port, password, name, duration));
}

}  // namespace kestrelon::testing
