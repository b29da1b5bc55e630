#include "integrations/games/log_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

CompiledRules compile_rules(const std::vector<Rule>& rules) {
  CompiledRules out;
  for (const Rule& rule : rules) {
    auto regex = LineRegex::compile(rule.pattern);
    if (!regex) {
      out.error = fmt::format("rule '{}': {}", rule.pattern, regex.error());
      continue;
    }
    out.rules.push_back(CompiledRule{.cooldown_ms = rule.cooldown_ms,
                                     .pattern = rule.pattern,
                                     .event = rule.event,
                                     .context = rule.context,
                                     .regex = std::move(*regex)});
  }
  return out;
}

namespace {

// "rule '{}' switched off: …" for every rule that is, in file order.
std::string switched_off_text(const std::vector<CompiledRule>& rules, std::string_view limit) {
  std::vector<std::string> off;
  for (const CompiledRule& rule : rules)
    if (rule.switched_off) off.push_back(fmt::format("'{}'", rule.pattern));
  return fmt::format("{} {} switched off: {} on {} lines within {} s",
                     off.size() == 1 ? "rule" : "rules", fmt::join(off, ", "), limit, kLimitStrikes,
                     kLimitWindow.count());
}

// Counts a search that hit its limit; true when the rule is to be switched off now.
bool strike(CompiledRule& rule, MonoTime now) {
  if (!rule.limit_window_start || now - *rule.limit_window_start >= kLimitWindow) {
    rule.limit_window_start = now;
    rule.limit_hits = 0;
  }
  return ++rule.limit_hits >= kLimitStrikes;
}

}  // namespace

bool apply_rules(std::vector<CompiledRule>& rules, std::string_view line, MonoTime now,
                 AdapterStatus& status, AdapterSink& sink) {
  for (CompiledRule& rule : rules) {
    if (rule.switched_off) continue;
    const SearchResult found = rule.regex.search(line);
    if (found == SearchResult::limit) {
      if (strike(rule, now)) {
        rule.switched_off = true;
        status.set_error(switched_off_text(rules, rule.regex.limit_text()));
      } else if (!rule.limit_reported) {
        status.set_error(fmt::format("rule '{}': {}", rule.pattern, rule.regex.limit_text()));
      }
      rule.limit_reported = true;
    }
    if (found != SearchResult::match) continue;
    if (rule.cooldown_ms && rule.last_fired) {
      const auto elapsed = std::max(now - *rule.last_fired, MonoTime::duration::zero());
      if (elapsed < std::chrono::milliseconds(*rule.cooldown_ms)) continue;
    }
    rule.last_fired = now;
    std::optional<std::string> context;
    if (rule.context) context = expand_template(*rule.context, rule.regex, kMaxContextChars);
    status.events_fired.fetch_add(1);
    status.set_last_event(rule.event);
    if (auto pushed = sink.push_moment(rule.event, std::move(context)); !pushed) {
      status.set_error(pushed.error());
    }
    return true;
  }
  return false;
}

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// Up to `n` bytes of the file at `offset`; fewer when it is shorter or cannot be read.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

}  // namespace

LogWatcher::LogWatcher(LogAdapter definition, std::vector<CompiledRule> rules,
                       std::shared_ptr<AdapterStatus> status, std::shared_ptr<AdapterSink> sink,
                       AdapterTiming timing)
    : definition_(std::move(definition)),
      rules_(std::move(rules)),
      status_(std::move(status)),
      sink_(std::move(sink)),
      timing_(timing),
      resolver_(*timing_.clock) {
  for (const std::string& path : definition_.paths)
    patterned_ = patterned_ || is_log_pattern(path);
}

LogWatcher::~LogWatcher() {
  close_file();
}

void LogWatcher::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The file to watch: the open one while a pattern's last resolution is recent and the
// file is still under its name, else a fresh resolution (which walks a pattern on at its
// own pace).
std::optional<fs::path> LogWatcher::resolve(MonoTime now) {
  struct stat st {};
  const bool paced = timing_.resolve_every > std::chrono::steady_clock::duration::zero();
  if (patterned_ && fd_ >= 0 && paced && next_resolve_ && now < *next_resolve_ &&
      ::stat(path_.c_str(), &st) == 0) {
    return path_;
  }
  ResolvedLog resolved = resolver_.resolve(definition_, timing_.glob, paced);
  next_resolve_ = timing_.clock->now() + timing_.resolve_every;
  walk_on_at_ = resolved.walk_on_at;
  if (resolved.too_broad) {
    too_broad_ = true;
    status_->set_error(fmt::format("{}: {}", *resolved.too_broad, kPatternTooBroad));
  } else if (too_broad_) {
    too_broad_ = false;
    status_->set_error(std::nullopt);
  }
  return resolved.file;
}

std::chrono::steady_clock::duration LogWatcher::cycle() {
  const MonoTime began = timing_.clock->now();
  const std::optional<fs::path> resolved = resolve(began);
  if (!resolved) {
    close_file();
    path_.clear();
    status_->set_file(std::nullopt);
    // A pattern's first walk, still under way, goes on sooner.
    if (walk_on_at_) {
      return std::clamp<std::chrono::steady_clock::duration>(*walk_on_at_ - began, timing_.cycle,
                                                             timing_.wait);
    }
    return timing_.wait;
  }

  struct stat by_path {};
  const bool path_ok = ::stat(resolved->c_str(), &by_path) == 0;
  bool same = false;
  if (fd_ >= 0 && *resolved == path_) {
    // The same name may now be another file: the game renamed or deleted the old one
    // and wrote a new one, which the open handle would never see.
    struct stat by_handle {};
    same = path_ok && ::fstat(fd_, &by_handle) == 0 && by_handle.st_dev == by_path.st_dev &&
           by_handle.st_ino == by_path.st_ino;
  }

  if (!same) {
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      status_->set_error(fmt::format("{}: {}", resolved->string(), os_error_text(errno)));
      return timing_.wait;
    }
    // A file that took the place of the watched one under its name (rotated, or deleted
    // and written anew) holds only lines written since: it is read from its start. The
    // first file and a switch to another name start at the end.
    const bool replacement = watched_ && *watched_ == *resolved;
    struct stat opened {};
    const std::uint64_t size = !replacement && ::fstat(fd, &opened) == 0 && opened.st_size > 0
                                   ? static_cast<std::uint64_t>(opened.st_size)
                                   : 0;
    status_->set_file(resolved->string());
    if (!too_broad_) status_->set_error(std::nullopt);
    sink_->emit(ActivityKind::config,
                fmt::format("Adapter {}: watching {}", definition_.name, resolved->string()));
    close_file();
    fd_ = fd;
    path_ = *resolved;
    watched_ = *resolved;
    pending_.clear();
    overlong_ = false;
    position_ = size;
    mark_.clear();
    head_.clear();
    if (size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMarkBytes));
      mark_ = read_at(fd, size - n, n);
      head_ = read_at(fd, 0, n);
    }
  }

  struct stat now_stat {};
  const std::uint64_t size = ::stat(path_.c_str(), &now_stat) == 0 && now_stat.st_size > 0
                                 ? static_cast<std::uint64_t>(now_stat.st_size)
                                 : 0;
  if (size < position_ || !mark_still_there()) {
    pending_.clear();
    overlong_ = false;
    position_ = 0;
    mark_.clear();
    head_.clear();
  }
  if (size - position_ > timing_.cycle_bytes) {
    const std::uint64_t skipped = size - position_ - timing_.cycle_bytes;
    position_ += skipped;
    mark_.clear();
    // The line cut by the jump is not one the game wrote: dropped up to its end.
    pending_.clear();
    overlong_ = true;
    sink_->emit(ActivityKind::config, fmt::format("Adapter {}: skipped {} bytes of {} to keep up",
                                                  definition_.name, skipped, path_.string()));
  }
  while (size > position_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - position_, kMaxReadBytes));
    buffer_.resize(want);
    const ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(position_));
    if (got <= 0) break;
    buffer_.resize(static_cast<std::size_t>(got));
    if (head_.size() < kMarkBytes && position_ == head_.size())
      head_.append(std::string_view(buffer_).substr(0, kMarkBytes - head_.size()));
    position_ += static_cast<std::uint64_t>(got);
    remember_mark(buffer_);
    const MonoTime now = timing_.clock->now();
    if (json::is_valid_utf8(buffer_)) {
      take_bytes(buffer_, now);
    } else {
      take_bytes(json::repair_utf8(buffer_), now);
    }
    if (status_->stop_requested()) break;
  }
  return timing_.cycle;
}

// A log copied away and truncated, then written past its old size before this cycle,
// looks merely grown; the bytes just before the read position tell it apart, and the
// file's first bytes where those are the same (a log of identical lines).
bool LogWatcher::mark_still_there() {
  if (!mark_.empty() && position_ >= mark_.size() &&
      read_at(fd_, position_ - mark_.size(), mark_.size()) != mark_) {
    return false;
  }
  return head_.empty() || read_at(fd_, 0, head_.size()) == head_;
}

void LogWatcher::remember_mark(std::string_view read) {
  if (read.size() >= kMarkBytes) {
    mark_.assign(read.substr(read.size() - kMarkBytes));
    return;
  }
  mark_.append(read);
  if (mark_.size() > kMarkBytes) mark_.erase(0, mark_.size() - kMarkBytes);
}

void LogWatcher::take_bytes(std::string_view text, MonoTime now) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view piece = text.substr(0, lf);
    if (lf != std::string_view::npos && pending_.empty() && !overlong_) {
      // The common case: a whole line inside this chunk, matched where it lies.
      take_line(utf8::cut_to_bytes(piece, kMaxLineBytes), now);
    } else {
      if (!overlong_) {
        const std::size_t room = kMaxLineBytes - pending_.size();
        if (piece.size() > room) {
          pending_.append(utf8::cut_to_bytes(piece, room));
          overlong_ = true;
        } else {
          pending_.append(piece);
        }
      }
      if (lf != std::string_view::npos) {
        take_line(pending_, now);
        pending_.clear();
        overlong_ = false;
      }
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

void LogWatcher::take_line(std::string_view line, MonoTime now) {
  while (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.empty()) return;
  status_->lines_seen.fetch_add(1);
  apply_rules(rules_, line, now, *status_, *sink_);
}

void log_adapter_thread(LogAdapter definition, std::vector<CompiledRule> rules,
                        std::shared_ptr<AdapterStatus> status, std::shared_ptr<AdapterSink> sink,
                        AdapterTiming timing) {
  LogWatcher watcher(std::move(definition), std::move(rules), status, std::move(sink), timing);
  while (!status->stop_requested()) {
    const auto wait = watcher.cycle();
    if (status->wait_unless_stopped(wait)) break;
  }
}

}  // namespace kestrelon
