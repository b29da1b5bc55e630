// kestrelon-api-attack: a local process without the token presses on the local API of a
// running program (the harness, for instance) in one of several ways, while the tool
// measures what the API's own users still get. Bounded in time; loopback only.
//
//   kestrelon-api-attack --port N --token TOKEN --case CASE [--count N] [--seconds S]
//                        [--settle S] [--pid PID]
//
// Cases: streams (GET /events, never read), content (GET /content pipelined, never read,
// a 4 KiB receive buffer), devices (clients polling GET /devices), heads (heads a byte a
// second), bodies (POST /gsi/cs2 announcing 2 MB, then a byte a second); streams-read
// (511 event streams that read), streams-reopen (520 that read, or --count: more than
// their share, so that the server closes one for each that comes),
// fast-heads (508 streams that read, 508 heads that come in quickly, 200 bytes a second
// after 2 KB, and 100 new such heads a second), askers (508 streams that read and 508
// kept-alive connections asking for /status every 4 s), status-pipelined (GET /status
// pipelined, some 900 KB a connection, never read), held-bodies (128 game-state bodies of
// 2 MiB sent but for their last byte), churn (connecting and closing as fast as one
// thread can), none. --count sets the count of the cases that have one number. Each
// attacking connection is opened again when the server closes it. Beside the attack:
//   - a /status try every 250 ms (2 s each): "figure <case>_status <answered>/<tried>";
//   - a whole game-state post of about 200 bytes (token in the body) every 500 ms:
//     "figure <case>_gsi_post <answered>/<tried>";
//   - one kept-alive connection posting a trigger every 2 s:
//     "figure <case>_kept_trigger <answered>/<tried>";
//   - an overlay's event stream, opened --settle seconds (default 0.5) before the attack
//     and opened again 3 s after it ends, as a browser's event source does:
//     "figure <case>_overlay_connected <share of the attack's time it was open> %",
//     "figure <case>_overlay_reopens <n>", "figure <case>_overlay_triggers <trigger
//     entries received>/<triggers answered, of every client>" and the frames that were
//     not "data: " + one line or the keep-alive ":";
//   - a trigger "mark-<n>" every 250 ms while the attack lasts, the lines of the overlay:
//     "figure <case>_overlay_lines_within_4s <shown within 4 s of posting>/<posted>",
//     where of a reopened stream's replay only the newest counts (the page shows the
//     newest caption);
//   - every 500 ms, on new connections: a trigger with the token that waits for 100
//     Continue before its body, one whose body follows its head 20 ms later, and a game
//     post whose body follows 20 ms later: "figure <case>_continue_trigger",
//     "<case>_delayed_trigger", "<case>_delayed_gsi";
//   - a game posting whole every 100 ms on one kept connection (opened again when lost):
//     "figure <case>_kept_game";
//   - a new overlay every 3 s, which counts when its stream answers 200 within 2 s and
//     passes on an entry: "figure <case>_new_overlay".
// With --pid the program's CPU (share of one core) and its largest RSS are printed, and
// the machine's TCP memory (/proc/net/sockstat) at its largest.
// With --frames it prints the event stream's first entry frame and first keep-alive as
// bytes instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t g_port = 0;
// Triggers the new overlays posted that were answered.
std::atomic<int> g_overlay_posts{0};

int connect_api(int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(t.count() / 1000);
  tv.tv_usec = static_cast<long>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one reply with a content length; its status, or 0.
int read_status(int fd, std::string& buffer) {
  char data[16384];
  for (int i = 0; i < 1000; ++i) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const int status = std::atoi(buffer.c_str() + 9);
      std::size_t length = 0;
      const auto at = buffer.find("content-length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
      while (buffer.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n <= 0) return 0;
        buffer.append(data, static_cast<std::size_t>(n));
      }
      buffer.erase(0, head_end + 4 + length);
      return status;
    }
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) return 0;
    buffer.append(data, static_cast<std::size_t>(n));
  }
  return 0;
}

std::string host() {
  return "Host: 127.0.0.1:" + std::to_string(g_port) + "\r\n";
}

std::string post(const std::string& path, const std::string& extra, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\n" + host() + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One request on a new connection, answered within 2 s.
int one_request(const std::string& request) {
  const int fd = connect_api();
  if (fd < 0) return 0;
  set_timeout(fd, 2s);
  std::string buffer;
  const int status = send_all(fd, request) ? read_status(fd, buffer) : 0;
  ::close(fd);
  return status;
}

struct Attacker {
  int fd = -1;
  std::string kind;
  Clock::time_point next{};
  std::size_t sent = 0;
  std::string replies;
};

struct Part {
  std::string kind;
  std::size_t count;
};

// The attacking connections of a case: which kinds, how many, and new ones a second.
struct Plan {
  std::vector<Part> parts;
  std::string newcomer;
  int newcomers_per_second = 0;
  bool churn = false;
};

// `count`: the count the command line gave, if any.
Plan plan_of(const std::string& kind, std::optional<std::size_t> given) {
  const std::size_t count = given.value_or(1100);
  Plan plan;
  if (kind == "streams-read") {
    plan.parts = {{"streams-read", given.value_or(511)}};
  } else if (kind == "streams-reopen") {
    plan.parts = {{"streams-read", given.value_or(520)}};
  } else if (kind == "fast-heads") {
    plan.parts = {{"streams-read", 508}, {"fast-heads", 508}};
    plan.newcomer = "fast-heads";
    plan.newcomers_per_second = 100;
  } else if (kind == "askers") {
    plan.parts = {{"streams-read", 508}, {"askers", 508}};
  } else if (kind == "held-bodies") {
    plan.parts = {{"held-bodies", 128}};
  } else if (kind == "churn") {
    plan.churn = true;
  } else if (kind != "none") {
    plan.parts = {{kind, count}};
  }
  return plan;
}

constexpr std::size_t kHeldBody = 2 * 1024 * 1024;

class Attack {
 public:
  explicit Attack(Plan plan) : plan_(std::move(plan)) {
    for (const auto& part : plan_.parts)
      for (std::size_t i = 0; i < part.count; ++i) {
        slots_.emplace_back();
        open(slots_.back(), part.kind);
      }
    thread_ = std::thread([this] { run(); });
    if (plan_.churn) churn_ = std::thread([this] { churn(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    if (churn_.joinable()) churn_.join();
    for (auto& a : slots_)
      if (a.fd >= 0) ::close(a.fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  static std::string opening(const std::string& kind) {
    if (kind == "streams" || kind == "streams-read") {
      return "GET /events HTTP/1.1\r\n" + host() + "\r\n";
    }
    if (kind == "devices") return "GET /devices HTTP/1.1\r\n" + host() + "\r\n";
    if (kind == "content") return "GET /content HTTP/1.1\r\n" + host() + "\r\n";
    if (kind == "status-pipelined" || kind == "askers") {
      return "GET /status HTTP/1.1\r\n" + host() + "\r\n";
    }
    if (kind == "heads") return "G";
    if (kind == "fast-heads") {
      return "GET /status HTTP/1.1\r\n" + host() + "X-Padding: " + std::string(2000, 'a');
    }
    if (kind == "bodies") {
      return "POST /gsi/cs2 HTTP/1.1\r\n" + host() +
             "Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{";
    }
    if (kind == "held-bodies") {
      return "POST /gsi/cs2 HTTP/1.1\r\n" + host() +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(kHeldBody) +
             "\r\n\r\n";
    }
    return {};
  }
  static std::string trickled(const std::string& kind) {
    if (kind == "heads")
      return "ET /status HTTP/1.1\r\n" + host() + "X-Padding: " + std::string(4000, 'a');
    return "\"a\":1,";
  }
  static bool pipelines(const std::string& kind) {
    return kind == "content" || kind == "status-pipelined";
  }
  // `kind` may be the attacker's own: copied before the attacker is made anew.
  void open(Attacker& a, std::string kind) {
    a = Attacker{};
    a.kind = kind;
    a.fd = connect_api(pipelines(kind) || kind == "streams" ? 4096 : 0);
    if (a.fd < 0) return;
    const std::string first = opening(kind);
    a.sent = pipelines(kind) ? first.size() : 0;
    if (::send(a.fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      ::close(a.fd);
      a.fd = -1;
    }
    a.next = Clock::now() + (kind == "fast-heads" ? 100ms : kind == "askers" ? 4s : 1s);
  }
  static bool reads(const std::string& kind) {
    return kind == "devices" || kind == "streams-read" || kind == "askers";
  }
  void run() {
    std::vector<pollfd> fds;
    auto newcomers_due = Clock::now();
    while (!stop_) {
      fds.clear();
      for (auto& a : slots_)
        fds.push_back(
            pollfd{a.fd, static_cast<short>(POLLRDHUP | (reads(a.kind) ? POLLIN : 0)), 0});
      ::poll(fds.data(), fds.size(), 20);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Attacker& a = slots_[i];
        const std::string& kind = a.kind;
        bool gone = a.fd < 0 || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!gone && reads(kind) && (fds[i].revents & POLLIN) != 0) {
          char data[65536];
          const ssize_t n = ::recv(a.fd, data, sizeof data, MSG_DONTWAIT);
          if (n <= 0) {
            gone = true;
          } else if (kind == "devices") {
            // A polling client: reads its answer and asks again.
            a.replies.append(data, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = a.replies.find("\r\n\r\n")) != std::string::npos) {
              std::size_t length = 0;
              const auto at = a.replies.find("content-length: ");
              if (at != std::string::npos && at < end)
                length = std::stoul(a.replies.substr(at + 16));
              if (a.replies.size() < end + 4 + length) break;
              a.replies.erase(0, end + 4 + length);
              const std::string again = opening(kind);
              gone = ::send(a.fd, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
            }
          }
        }
        if (!gone && pipelines(kind)) {
          // Pipelines more whenever the server takes it (a /status flood stops at ~900 KB).
          const std::string r = opening(kind);
          const std::size_t most =
              kind == "status-pipelined" ? 900 * 1024 : std::numeric_limits<std::size_t>::max();
          for (int k = 0; k < 64 && a.sent < most; ++k) {
            const std::size_t at = a.sent % r.size();
            const ssize_t n =
                ::send(a.fd, r.data() + at, r.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            a.sent += static_cast<std::size_t>(n);
          }
        }
        if (!gone && kind == "held-bodies" && a.sent + 1 < kHeldBody) {
          // All but the last byte, as fast as the server takes it; then held.
          static const std::string filler(64 * 1024, 'x');
          for (int k = 0; k < 8 && a.sent + 1 < kHeldBody; ++k) {
            const std::size_t n_want = std::min(filler.size(), kHeldBody - 1 - a.sent);
            const ssize_t n = ::send(a.fd, filler.data(), n_want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            a.sent += static_cast<std::size_t>(n);
          }
        }
        if (!gone && (kind == "heads" || kind == "bodies") && now >= a.next) {
          const std::string t = trickled(kind);
          gone = ::send(a.fd, t.data() + a.sent % t.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
          ++a.sent;
          a.next = now + 1s;
        }
        if (!gone && kind == "fast-heads" && now >= a.next) {
          gone = ::send(a.fd, "aaaaaaaaaaaaaaaaaaaa", 20, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                 errno != EAGAIN;
          a.next = now + 100ms;
        }
        if (!gone && kind == "askers" && now >= a.next) {
          const std::string again = opening(kind);
          gone = ::send(a.fd, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
          a.next = now + 4s;
        }
        if (gone) {
          if (a.fd >= 0) ::close(a.fd);
          open(a, kind);
          ++reopened_;
        }
      }
      // New connections at a steady rate, each kept as one more attacker.
      if (plan_.newcomers_per_second > 0) {
        const auto every = std::chrono::microseconds(1'000'000 / plan_.newcomers_per_second);
        for (int k = 0; k < 16 && now >= newcomers_due && slots_.size() < 20'000; ++k) {
          slots_.emplace_back();
          open(slots_.back(), plan_.newcomer);
          newcomers_due += every;
        }
      }
    }
  }
  void churn() {
    while (!stop_) {
      const int fd = connect_api();
      if (fd >= 0) ::close(fd);
    }
  }

  Plan plan_;
  std::vector<Attacker> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
  std::thread churn_;
};

// The lines the tool publishes while the attack lasts (triggers named "mark-<n>"): when
// each was posted, and when the overlay first had it to show.
class Marks {
 public:
  int publish() {
    std::lock_guard lock(mutex_);
    posted_.push_back(Clock::now());
    shown_.emplace_back();
    return static_cast<int>(posted_.size()) - 1;
  }
  std::optional<Clock::time_point> posted(int n) const {
    std::lock_guard lock(mutex_);
    if (n < 0 || static_cast<std::size_t>(n) >= posted_.size()) return std::nullopt;
    return posted_[static_cast<std::size_t>(n)];
  }
  void shown(int n, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (n < 0 || static_cast<std::size_t>(n) >= shown_.size()) return;
    auto& first = shown_[static_cast<std::size_t>(n)];
    if (!first) first = at;
  }
  // Of the lines posted, those shown within `within` of their posting.
  std::pair<int, int> in_time(std::chrono::milliseconds within) const {
    std::lock_guard lock(mutex_);
    int ok = 0;
    for (std::size_t i = 0; i < posted_.size(); ++i)
      if (shown_[i] && *shown_[i] - posted_[i] <= within) ++ok;
    return {ok, static_cast<int>(posted_.size())};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> posted_;
  std::vector<std::optional<Clock::time_point>> shown_;
};
Marks g_marks;

// The overlay page's event stream as a plain reader takes it (frames split on the empty
// line), opened again 3 s after it ends, as a browser's event source does. Of a stream's
// replay (entries posted before it opened) the page shows only the newest caption; entries
// that come after are shown as they come.
class Overlay {
 public:
  Overlay() : thread_([this] { run(); }) {}
  ~Overlay() {
    stop_ = true;
    thread_.join();
  }
  int triggers() const { return triggers_; }
  // Counts from here on (after the replay of the stream's opening), and the connected
  // time from here.
  void restart() {
    std::lock_guard lock(mutex_);
    triggers_ = 0;
    reopens_ = 0;
    window_start_ = Clock::now();
    connected_ = {};
  }
  // The end of the time measured: the share of it the stream was open.
  double connected_share() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto total = connected_;
    if (open_since_) total += now - std::max(*open_since_, window_start_);
    return std::chrono::duration<double>(total).count() /
           std::chrono::duration<double>(now - window_start_).count();
  }
  int reopens() const { return reopens_; }
  int strange() const { return strange_; }
  bool alive() const { return reopens_ == 0; }

 private:
  void run() {
    while (!stop_) {
      const int fd = connect_api();
      if (fd >= 0) {
        set_timeout(fd, 200ms);
        if (send_all(fd, "GET /events HTTP/1.1\r\n" + host() + "\r\n")) read_stream(fd);
        ::close(fd);
      }
      for (int i = 0; i < 60 && !stop_; ++i)
        std::this_thread::sleep_for(50ms);
      if (!stop_) ++reopens_;
    }
  }
  void opened() {
    std::lock_guard lock(mutex_);
    open_since_ = Clock::now();
  }
  void ended() {
    std::lock_guard lock(mutex_);
    if (!open_since_) return;
    const auto from = std::max(*open_since_, window_start_);
    if (Clock::now() > from) connected_ += Clock::now() - from;
    open_since_.reset();
  }
  void read_stream(int fd) {
    std::string raw;
    std::string payload;
    bool head_done = false;
    Clock::time_point open_at{};
    int newest_replayed = -1;
    Clock::time_point replayed_at{};
    char data[65536];
    while (!stop_) {
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n < 0) continue;
      raw.append(data, static_cast<std::size_t>(n));
      if (!head_done) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!raw.starts_with("HTTP/1.1 200")) break;
        raw.erase(0, end + 4);
        head_done = true;
        open_at = Clock::now();
        opened();
      }
      for (;;) {
        const auto line = raw.find("\r\n");
        if (line == std::string::npos) break;
        const std::size_t size = std::stoul(raw.substr(0, line), nullptr, 16);
        if (raw.size() < line + 2 + size + 2) break;
        payload += raw.substr(line + 2, size);
        raw.erase(0, line + 2 + size + 2);
      }
      std::size_t end;
      while ((end = payload.find("\n\n")) != std::string::npos) {
        const std::string frame = payload.substr(0, end);
        payload.erase(0, end + 2);
        if (frame == ":") continue;
        if (!frame.starts_with("data: ") || frame.find('\n') != std::string::npos) {
          ++strange_;
          continue;
        }
        if (frame.find("\"kind\":\"trigger\"") == std::string::npos) continue;
        ++triggers_;
        // The entry tells the moment as: The player flagged a \"mark 17\" moment.
        constexpr std::string_view kMark = "\\\"mark ";
        const auto mark = frame.find(kMark);
        if (mark == std::string::npos) continue;
        const int number = std::atoi(frame.c_str() + mark + kMark.size());
        const auto posted = g_marks.posted(number);
        if (!posted) continue;
        if (*posted < open_at) {
          newest_replayed = std::max(newest_replayed, number);
          replayed_at = Clock::now();
        } else {
          g_marks.shown(number, Clock::now());
        }
      }
    }
    if (newest_replayed >= 0) g_marks.shown(newest_replayed, replayed_at);
    if (head_done) ended();
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> triggers_{0};
  std::atomic<int> strange_{0};
  std::atomic<int> reopens_{0};
  std::mutex mutex_;
  Clock::time_point window_start_ = Clock::now();
  std::optional<Clock::time_point> open_since_;
  Clock::duration connected_{};
  std::thread thread_;
};

std::string printable(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += ch;
    }
  }
  return out;
}

// The event stream's bytes of its first entry and its first keep-alive (raw, chunked).
int print_frames(const std::string& token) {
  // An entry to replay: one trigger, posted before the stream opens.
  one_request(post("/trigger", "Authorization: Bearer " + token + "\r\n", R"({"event":"kill"})"));
  std::this_thread::sleep_for(1s);
  const int fd = connect_api();
  set_timeout(fd, 20s);
  send_all(fd, "GET /events HTTP/1.1\r\n" + host() + "\r\n");
  std::string raw;
  char data[65536];
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n <= 0) break;
    raw.append(data, static_cast<std::size_t>(n));
    if (raw.find("\r\n3\r\n:\n\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  std::printf("stream as received (chunked, head left out):\n%s\n",
              printable(raw.substr(head_end + 4)).c_str());
  // The payload of each chunk.
  std::string rest = raw.substr(head_end + 4);
  while (!rest.empty()) {
    const auto line = rest.find("\r\n");
    if (line == std::string::npos) break;
    const std::size_t size = std::stoul(rest.substr(0, line), nullptr, 16);
    if (rest.size() < line + 2 + size) break;
    const std::string chunk = rest.substr(line + 2, size);
    std::printf("chunk of %zu bytes: %s\n", size, printable(chunk).c_str());
    rest.erase(0, line + 2 + size + 2);
  }
  return 0;
}

struct Tally {
  std::atomic<int> tried{0};
  std::atomic<int> ok{0};
  void add(bool answered) {
    ++tried;
    if (answered) ++ok;
  }
};

// A request on a new connection whose body follows its head: after 100 Continue (waited
// for up to 2 s), or 20 ms later. Its status, or 0.
int staged_request(const std::string& request, bool continued) {
  const int fd = connect_api();
  if (fd < 0) return 0;
  set_timeout(fd, 2s);
  const auto split = request.find("\r\n\r\n") + 4;
  std::string buffer;
  int status = 0;
  if (send_all(fd, request.substr(0, split))) {
    bool go = true;
    if (continued) {
      char data[256];
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      go = n > 0 && std::string_view(data, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 100");
    } else {
      std::this_thread::sleep_for(20ms);
    }
    if (go && send_all(fd, request.substr(split))) status = read_status(fd, buffer);
  }
  ::close(fd);
  return status;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Whether a new event stream answers 200 within 2 s and passes on a trigger posted once
// its replay has come (within 2 s more).
bool opens_stream(const std::string& token) {
  const int fd = connect_api();
  if (fd < 0) return false;
  set_timeout(fd, 300ms);
  std::string raw;
  bool ok = false;
  if (send_all(fd, "GET /events HTTP/1.1\r\n" + host() + "\r\n")) {
    char data[65536];
    const auto opened_by = Clock::now() + 2s;
    std::size_t replayed = 0;
    Clock::time_point posted{};
    for (int i = 0; i < 100; ++i) {
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) raw.append(data, static_cast<std::size_t>(n));
      const auto now = Clock::now();
      if (raw.size() >= 12 && !raw.starts_with("HTTP/1.1 200")) break;
      if (posted == Clock::time_point{}) {
        if (raw.find("\r\n\r\n") == std::string::npos) {
          if (now > opened_by) break;
          continue;
        }
        // Quiet for a moment: the replay has come.
        if (n > 0) continue;
        replayed = count_of(raw, "\"kind\":\"trigger\"");
        if (one_request(post("/trigger", "Authorization: Bearer " + token + "\r\n",
                             R"({"event":"kill","source":"hotkey"})")) == 200) {
          ++g_overlay_posts;
        }
        posted = Clock::now();
      } else if (count_of(raw, "\"kind\":\"trigger\"") > replayed) {
        ok = true;
        break;
      } else if (now - posted > 2s) {
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

// The program's CPU and largest RSS while the attack lasts, and the machine's TCP memory.
class Watch {
 public:
  explicit Watch(int pid) : pid_(pid), start_(Clock::now()), ticks_(cpu_ticks()) {
    if (pid_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~Watch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void print(const std::string& kind) {
    if (pid_ <= 0) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double cpu =
        static_cast<double>(cpu_ticks() - ticks_) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("figure %s_program_cpu %.0f %%\n", kind.c_str(), 100 * cpu / seconds);
    std::printf("figure %s_program_rss_max %ld MB\n", kind.c_str(), rss_kb_.load() / 1024);
    std::printf("figure %s_tcp_mem_max %ld MB\n", kind.c_str(),
                tcp_pages_.load() * ::sysconf(_SC_PAGESIZE) / (1024 * 1024));
  }

 private:
  long cpu_ticks() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[4096] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string stat(text, n);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is 3rd, utime the 14th and stime the 15th.
    std::size_t at = close + 2;
    for (int field = 3; field < 14 && at != std::string::npos; ++field)
      at = stat.find(' ', at) + 1;
    long utime = 0, stime = 0;
    std::sscanf(stat.c_str() + at, "%ld %ld", &utime, &stime);
    return utime + stime;
  }
  static long read_number(const std::string& path, const std::string& key) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[512];
    long value = 0;
    while (std::fgets(line, sizeof line, f)) {
      const std::string l(line);
      const auto at = l.find(key);
      if (at != std::string::npos && (key != " mem " || l.starts_with("TCP:"))) {
        value = std::atol(l.c_str() + at + key.size());
        break;
      }
    }
    std::fclose(f);
    return value;
  }
  void run() {
    while (!stop_) {
      rss_kb_ = std::max(rss_kb_.load(),
                         read_number("/proc/" + std::to_string(pid_) + "/status", "VmRSS:"));
      tcp_pages_ = std::max(tcp_pages_.load(), read_number("/proc/net/sockstat", " mem "));
      std::this_thread::sleep_for(250ms);
    }
  }
  int pid_;
  Clock::time_point start_;
  long ticks_;
  std::atomic<long> rss_kb_{0};
  std::atomic<long> tcp_pages_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string token;
  std::string kind = "none";
  std::optional<std::size_t> count;
  int seconds = 30;
  double settle = 0.5;
  bool frames = false;
  int pid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames") frames = true;
    if (i + 1 >= argc) continue;
    if (a == "--port") g_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (a == "--token") token = argv[i + 1];
    if (a == "--case") kind = argv[i + 1];
    if (a == "--count") count = std::stoul(argv[i + 1]);
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (a == "--settle") settle = std::stod(argv[i + 1]);
    if (a == "--pid") pid = std::stoi(argv[i + 1]);
  }
  if (g_port == 0) {
    std::fprintf(stderr, "usage: kestrelon-api-attack --port N --token TOKEN --case CASE\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (frames) return print_frames(token);

  Overlay overlay;
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  overlay.restart();
  int status_tried = 0, status_ok = 0, gsi_tried = 0, gsi_ok = 0, kept_tried = 0, kept_ok = 0;
  int triggers_answered = 0;
  std::atomic<int> marks_ok{0};
  {
    Attack attack(plan_of(kind, count));
    // Lines published while the attack lasts, for the overlay to show.
    std::thread marks([&] {
      const std::string bearer = "Authorization: Bearer " + token + "\r\n";
      for (auto end = Clock::now() + 5s + std::chrono::seconds(seconds); Clock::now() < end;) {
        const int n = g_marks.publish();
        if (one_request(post(
                "/trigger", bearer,
                R"({"event":"mark-)" + std::to_string(n) + R"(","source":"hotkey"})")) == 200) {
          ++marks_ok;
        }
        std::this_thread::sleep_for(250ms);
      }
    });
    // The attack settles first.
    std::this_thread::sleep_for(5s);
    Watch watch(pid);
    const std::string gsi_body =
        R"({"auth":{"token":")" + token +
        R"("},"provider":{"name":"Counter-Strike 2"},"round":{"phase":"live"},"player":{"name":"p"}})";
    std::thread gsi([&] {
      for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        ++gsi_tried;
        if (one_request(post("/gsi/cs2", "", gsi_body)) == 200) ++gsi_ok;
        std::this_thread::sleep_for(500ms);
      }
    });
    Tally continued, delayed, delayed_gsi, kept_game, new_overlay;
    std::thread staged([&] {
      const std::string bearer = "Authorization: Bearer " + token + "\r\n";
      const std::string trigger = R"({"event":"kill","source":"hotkey"})";
      for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        continued.add(staged_request(post("/trigger", bearer + "Expect: 100-continue\r\n", trigger),
                                     true) == 200);
        delayed.add(staged_request(post("/trigger", bearer, trigger), false) == 200);
        delayed_gsi.add(staged_request(post("/gsi/cs2", "", gsi_body), false) == 200);
        std::this_thread::sleep_for(500ms);
      }
    });
    std::thread game([&] {
      int fd = -1;
      std::string buffer;
      for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        if (fd < 0) {
          fd = connect_api();
          set_timeout(fd, 2s);
          buffer.clear();
        }
        const bool ok = fd >= 0 && send_all(fd, post("/gsi/cs2", "", gsi_body)) &&
                        read_status(fd, buffer) == 200;
        kept_game.add(ok);
        if (!ok && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (fd >= 0) ::close(fd);
    });
    std::thread overlays([&] {
      for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        new_overlay.add(opens_stream(token));
        std::this_thread::sleep_for(3s);
      }
    });
    std::thread kept([&] {
      // One connection kept alive; opened again only after a request failed on it.
      int fd = -1;
      std::string buffer;
      for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        ++kept_tried;
        if (fd < 0) {
          fd = connect_api();
          set_timeout(fd, 2s);
          buffer.clear();
        }
        if (fd >= 0 &&
            send_all(fd, post("/trigger", "Authorization: Bearer " + token + "\r\n",
                              R"({"event":"kill","source":"hotkey"})")) &&
            read_status(fd, buffer) == 200) {
          ++kept_ok;
        } else if (fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        std::this_thread::sleep_for(2s);
      }
      if (fd >= 0) ::close(fd);
    });
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      ++status_tried;
      if (one_request("GET /status HTTP/1.1\r\n" + host() + "\r\n") == 200) ++status_ok;
      std::this_thread::sleep_for(250ms);
    }
    gsi.join();
    marks.join();
    kept.join();
    staged.join();
    game.join();
    overlays.join();
    watch.print(kind);
    triggers_answered = continued.ok + delayed.ok + g_overlay_posts + marks_ok;
    std::printf("figure %s_overlay_connected %.1f %%\n", kind.c_str(),
                100 * overlay.connected_share());
    std::printf("figure %s_overlay_reopens %d\n", kind.c_str(), overlay.reopens());
    std::printf("figure %s_continue_trigger %d/%d\n", kind.c_str(), continued.ok.load(),
                continued.tried.load());
    std::printf("figure %s_delayed_trigger %d/%d\n", kind.c_str(), delayed.ok.load(),
                delayed.tried.load());
    std::printf("figure %s_delayed_gsi %d/%d\n", kind.c_str(), delayed_gsi.ok.load(),
                delayed_gsi.tried.load());
    std::printf("figure %s_kept_game %d/%d\n", kind.c_str(), kept_game.ok.load(),
                kept_game.tried.load());
    std::printf("figure %s_new_overlay %d/%d\n", kind.c_str(), new_overlay.ok.load(),
                new_overlay.tried.load());
    std::printf("attack %s: %zu reopened\n", kind.c_str(), attack.reopened());
  }
  // Lines posted last still have their time to show.
  std::this_thread::sleep_for(4s);
  const auto [in_time, posted] = g_marks.in_time(4s);
  std::printf("figure %s_overlay_lines_within_4s %d/%d\n", kind.c_str(), in_time, posted);
  std::printf("figure %s_status %d/%d\n", kind.c_str(), status_ok, status_tried);
  std::printf("figure %s_gsi_post %d/%d\n", kind.c_str(), gsi_ok, gsi_tried);
  std::printf("figure %s_kept_trigger %d/%d\n", kind.c_str(), kept_ok, kept_tried);
  std::printf("figure %s_overlay_triggers %d/%d (stream %s, %d other frames)\n", kind.c_str(),
              overlay.triggers(), kept_ok + triggers_answered,
              overlay.alive() ? "never lost" : "lost and opened again", overlay.strange());
  return 0;
}
