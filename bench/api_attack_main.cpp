// kestrelon-api-attack: a local process without the token presses on the local API of a
// running program (the harness, for instance) in one of several ways, while the tool
// measures what the API's own users still get. Bounded in time; loopback only.
//
//   kestrelon-api-attack --port N --token TOKEN --case CASE [--count N] [--seconds S]
//
// Cases: streams (GET /events, never read), content (GET /content pipelined, never read,
// a 4 KiB receive buffer), devices (clients polling GET /devices), heads (heads a byte a
// second), bodies (POST /gsi/cs2 announcing 2 MB, then a byte a second), none. Each
// attacking connection is opened again when the server closes it. Beside the attack:
//   - a /status try every 250 ms (2 s each): "figure <case>_status <answered>/<tried>";
//   - a whole game-state post of about 200 bytes (token in the body) every 500 ms:
//     "figure <case>_gsi_post <answered>/<tried>";
//   - one kept-alive connection posting a trigger every 2 s:
//     "figure <case>_kept_trigger <answered>/<tried>";
//   - an event stream opened before the attack: "figure <case>_overlay_triggers
//     <trigger entries received>/<triggers answered>" and the frames that were not
//     "data: " + one line or the keep-alive ":".
// With --frames it prints the event stream's first entry frame and first keep-alive as
// bytes instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t g_port = 0;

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
  Clock::time_point next{};
  std::size_t sent = 0;
  std::string replies;
};

class Attack {
 public:
  Attack(std::string kind, std::size_t count) : kind_(std::move(kind)), slots_(count) {
    for (auto& a : slots_)
      open(a);
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (auto& a : slots_)
      if (a.fd >= 0) ::close(a.fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  std::string opening() const {
    if (kind_ == "streams") return "GET /events HTTP/1.1\r\n" + host() + "\r\n";
    if (kind_ == "devices") return "GET /devices HTTP/1.1\r\n" + host() + "\r\n";
    if (kind_ == "content") return "GET /content HTTP/1.1\r\n" + host() + "\r\n";
    if (kind_ == "heads") return "G";
    if (kind_ == "bodies") {
      return "POST /gsi/cs2 HTTP/1.1\r\n" + host() +
             "Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{";
    }
    return {};
  }
  std::string trickled() const {
    if (kind_ == "heads")
      return "ET /status HTTP/1.1\r\n" + host() + "X-Padding: " + std::string(4000, 'a');
    return "\"a\":1,";
  }
  void open(Attacker& a) {
    a = Attacker{};
    a.fd = connect_api(kind_ == "content" ? 4096 : 0);
    if (a.fd < 0) return;
    const std::string first = opening();
    a.sent = kind_ == "content" ? first.size() : 0;
    if (::send(a.fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      ::close(a.fd);
      a.fd = -1;
    }
    a.next = Clock::now() + 1s;
  }
  void run() {
    const bool reads = kind_ == "devices";
    const bool trickles = kind_ == "heads" || kind_ == "bodies";
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.reserve(slots_.size());
      for (auto& a : slots_)
        fds.push_back(pollfd{a.fd, static_cast<short>(POLLRDHUP | (reads ? POLLIN : 0)), 0});
      ::poll(fds.data(), fds.size(), 100);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Attacker& a = slots_[i];
        bool gone = a.fd < 0 || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!gone && reads && (fds[i].revents & POLLIN) != 0) {
          // A polling client: reads its answer and asks again.
          char data[65536];
          const ssize_t n = ::recv(a.fd, data, sizeof data, MSG_DONTWAIT);
          if (n <= 0) {
            gone = true;
          } else {
            a.replies.append(data, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = a.replies.find("\r\n\r\n")) != std::string::npos) {
              std::size_t length = 0;
              const auto at = a.replies.find("content-length: ");
              if (at != std::string::npos && at < end)
                length = std::stoul(a.replies.substr(at + 16));
              if (a.replies.size() < end + 4 + length) break;
              a.replies.erase(0, end + 4 + length);
              const std::string again = opening();
              gone = ::send(a.fd, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
            }
          }
        }
        if (!gone && kind_ == "content") {
          // Pipelines more whenever the server takes it.
          const std::string r = opening();
          for (int k = 0; k < 64; ++k) {
            const std::size_t at = a.sent % r.size();
            const ssize_t n =
                ::send(a.fd, r.data() + at, r.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            a.sent += static_cast<std::size_t>(n);
          }
        }
        if (!gone && trickles && now >= a.next) {
          const std::string t = trickled();
          gone = ::send(a.fd, t.data() + a.sent % t.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
          ++a.sent;
          a.next = now + 1s;
        }
        if (gone) {
          if (a.fd >= 0) ::close(a.fd);
          open(a);
          ++reopened_;
        }
      }
    }
  }

  std::string kind_;
  std::vector<Attacker> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// The event stream as a plain reader takes it: frames split on the empty line.
class Overlay {
 public:
  Overlay() {
    fd_ = connect_api();
    set_timeout(fd_, 500ms);
    send_all(fd_, "GET /events HTTP/1.1\r\n" + host() + "\r\n");
    thread_ = std::thread([this] { run(); });
  }
  ~Overlay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int triggers() const { return triggers_; }
  // Counts from here on (after the replay of the stream's opening).
  void restart() { triggers_ = 0; }
  int strange() const { return strange_; }
  bool alive() const { return alive_; }

 private:
  void run() {
    std::string raw;
    std::string payload;
    bool head_done = false;
    char data[65536];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, data, sizeof data, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        std::fprintf(stderr, "overlay stream ended: %s\n",
                     n == 0 ? "closed" : std::strerror(errno));
        alive_ = false;
        return;
      }
      if (n < 0) continue;
      raw.append(data, static_cast<std::size_t>(n));
      if (!head_done) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        raw.erase(0, end + 4);
        head_done = true;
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
        } else if (frame.find("\"kind\":\"trigger\"") != std::string::npos) {
          ++triggers_;
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> triggers_{0};
  std::atomic<int> strange_{0};
  std::atomic<bool> alive_{true};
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

}  // namespace

int main(int argc, char** argv) {
  std::string token;
  std::string kind = "none";
  std::size_t count = 1100;
  int seconds = 30;
  bool frames = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames") frames = true;
    if (i + 1 >= argc) continue;
    if (a == "--port") g_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (a == "--token") token = argv[i + 1];
    if (a == "--case") kind = argv[i + 1];
    if (a == "--count") count = std::stoul(argv[i + 1]);
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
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
  std::this_thread::sleep_for(500ms);
  overlay.restart();
  int status_tried = 0, status_ok = 0, gsi_tried = 0, gsi_ok = 0, kept_tried = 0, kept_ok = 0;
  {
    Attack attack(kind, kind == "none" ? 0 : count);
    // The attack settles first.
    std::this_thread::sleep_for(5s);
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
    kept.join();
    std::printf("attack %s of %zu connections: %zu reopened\n", kind.c_str(), count,
                attack.reopened());
  }
  std::this_thread::sleep_for(1s);
  std::printf("figure %s_status %d/%d\n", kind.c_str(), status_ok, status_tried);
  std::printf("figure %s_gsi_post %d/%d\n", kind.c_str(), gsi_ok, gsi_tried);
  std::printf("figure %s_kept_trigger %d/%d\n", kind.c_str(), kept_ok, kept_tried);
  std::printf("figure %s_overlay_triggers %d/%d (stream %s, %d other frames)\n", kind.c_str(),
              overlay.triggers(), kept_ok, overlay.alive() ? "open" : "closed", overlay.strange());
  return 0;
}
