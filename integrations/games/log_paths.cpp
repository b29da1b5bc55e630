#include "integrations/games/log_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string expand_env_vars(std::string_view text) {
  return expand_env_vars(text, process_env);
}

std::string expand_env_vars(std::string_view text, const EnvLookup& lookup) {
  // Braces first.
  std::string braced;
  braced.reserve(text.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find("${", i);
    if (open == std::string_view::npos) {
      braced.append(text.substr(i));
      break;
    }
    braced.append(text.substr(i, open - i));
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      braced.append(text.substr(open));
      break;
    }
    if (auto value = lookup(text.substr(open + 2, close - open - 2))) braced.append(*value);
    i = close + 1;
  }

  // Then percent signs: pieces between signs alternate plain text and names.
  std::string out;
  out.reserve(braced.size());
  std::string_view rest(braced);
  std::size_t sign = rest.find('%');
  out.append(rest.substr(0, sign));
  if (sign == std::string_view::npos) return out;
  rest.remove_prefix(sign + 1);
  bool name_piece = true;
  for (;;) {
    sign = rest.find('%');
    const std::string_view piece = rest.substr(0, sign);
    const bool closed = sign != std::string_view::npos;
    if (name_piece) {
      std::optional<std::string> value;
      if (!piece.empty()) value = lookup(piece);
      if (value) {
        out.append(*value);
      } else {
        out.push_back('%');
        out.append(piece);
        if (closed) out.push_back('%');
      }
    } else {
      out.append(piece);
    }
    if (!closed) break;
    rest.remove_prefix(sign + 1);
    // A plain piece ends at a sign that opens the next name; a name piece's closing sign
    // is its own, so the next piece is plain.
    name_piece = !name_piece;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// File-name patterns

namespace {

// Code points of a text; a byte that is not part of valid UTF-8 stands for itself,
// moved out of the code point range.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::decode_at(s, i);
    if (c.valid) {
      out.push_back(c.cp);
    } else {
      for (std::size_t k = 0; k < c.len; ++k)
        out.push_back(0x110000 + static_cast<unsigned char>(s[i + k]));
    }
    i += c.len;
  }
  return out;
}

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

// Checks one component's syntax: classes closed, "**" only as a whole component.
std::expected<void, std::string> check_component(const std::u32string& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == U'*' && i + 1 < p.size() && p[i + 1] == U'*' && p.size() != 2) {
      return std::unexpected(std::string("recursive wildcards must form a single path component"));
    }
    if (p[i] == U'[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') ++j;
      if (j < p.size() && p[j] == U']') ++j;  // a leading "]" is a member
      while (j < p.size() && p[j] != U']')
        ++j;
      if (j >= p.size()) return std::unexpected(std::string("unclosed character class"));
      i = j;
    }
  }
  return {};
}

// Matches one class starting at p[i] == '['; sets `next` past its closing ']'.
bool class_matches(const std::u32string& p, std::size_t i, char32_t c, std::size_t& next) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && p[j] == U'!') {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  while (j < p.size() && (p[j] != U']' || first)) {
    first = false;
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      if (c >= p[j] && c <= p[j + 2]) hit = true;
      j += 3;
    } else {
      if (c == p[j]) hit = true;
      ++j;
    }
  }
  next = j + 1;
  return hit != negate;
}

bool component_matches(const std::u32string& p, const std::u32string& s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      std::size_t next = pi + 1;
      bool ok = false;
      if (p[pi] == U'?') {
        ok = true;
      } else if (p[pi] == U'[') {
        ok = class_matches(p, pi, s[si], next);
      } else {
        ok = p[pi] == s[si];
      }
      if (ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*')
    ++pi;
  return pi == p.size();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// What one call of a walk has used of its limits.
struct Budget {
  const GlobLimits& limits;
  std::chrono::steady_clock::time_point deadline;
  std::size_t entries = 0;
  bool exhausted = false;

  // Counts one entry looked at; false once a limit is reached.
  bool take() {
    if (exhausted) return false;
    ++entries;
    // The clock is read now and then: it costs more than an entry.
    if (entries > limits.max_entries ||
        (entries % 256 == 0 && std::chrono::steady_clock::now() > deadline)) {
      exhausted = true;
    }
    return !exhausted;
  }
};

fs::path listed(const fs::path& dir) {
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

std::expected<PatternWalk, std::string> PatternWalk::parse(std::string_view pattern) {
  PatternWalk walk;
  std::string_view rest = pattern;
  if (rest.starts_with('/')) {
    walk.base_ = "/";
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view text = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (text.empty()) continue;
    GlobComponent c;
    c.text = std::string(text);
    c.points = code_points(text);
    if (auto ok = check_component(c.points); !ok) return std::unexpected(ok.error());
    c.recursive = text == "**";
    c.wildcard = has_wildcard(text);
    walk.comps_.push_back(std::move(c));
  }
  // The literal leading folders are the base of the walk.
  std::size_t first = 0;
  while (first + 1 < walk.comps_.size() && !walk.comps_[first].wildcard) {
    walk.base_ /= walk.comps_[first].text;
    ++first;
  }
  walk.comps_.erase(walk.comps_.begin(), walk.comps_.begin() + static_cast<std::ptrdiff_t>(first));
  walk.restart();
  return walk;
}

void PatternWalk::restart() {
  stack_.clear();
  found_.clear();
  if (!comps_.empty() && (base_.empty() || is_dir(base_))) stack_.push_back(Frame{base_, 0});
  done_ = stack_.empty();
}

// Depth first, with one open folder listing per level: the listing on top of the stack is
// read on; a folder to enter is pushed and read at once, and its parent's listing goes on
// after it. A "**" lists each folder once: the component after it is matched against the
// same entries.
bool PatternWalk::walk_on(const GlobLimits& limits) {
  if (done_) return true;
  Budget budget{limits, std::chrono::steady_clock::now() + limits.max_time};
  while (!stack_.empty()) {
    const std::size_t top = stack_.size() - 1;
    const fs::path dir = stack_[top].dir;
    const std::size_t index = stack_[top].index;
    if (index == comps_.size()) {
      found_.insert(dir);
      stack_.pop_back();
      continue;
    }
    const GlobComponent& c = comps_[index];
    const bool last = index + 1 == comps_.size();
    std::error_code ec;
    if (!c.wildcard) {
      if (!budget.take()) return false;
      stack_.pop_back();
      const fs::path next = dir / c.text;
      if (last) {
        if (fs::exists(fs::symlink_status(next, ec))) found_.insert(next);
      } else if (is_dir(next)) {
        stack_.push_back(Frame{next, index + 1});
      }
      continue;
    }
    // The component after a "**" that is matched against the "**" listing's own entries.
    const bool merged =
        c.recursive && !last && comps_[index + 1].wildcard && !comps_[index + 1].recursive;
    if (!stack_[top].opened) {
      stack_[top].opened = true;
      stack_[top].it = fs::directory_iterator(listed(dir), ec);
      if (ec) {
        stack_.pop_back();
        continue;
      }
      if (c.recursive && !merged) {
        // Zero folders: what follows the "**" is matched in this folder itself.
        if (last) {
          found_.insert(dir);
        } else {
          stack_.push_back(Frame{dir, index + 1});
          continue;
        }
      }
    }
    fs::directory_iterator& it = stack_[top].it;
    std::vector<Frame> enter;
    for (const fs::directory_iterator end; it != end;) {
      if (!budget.take()) return false;
      const fs::path name = it->path().filename();
      const fs::path next = dir / name;
      if (c.recursive) {
        std::error_code type_ec;
        const fs::file_status st = it->symlink_status(type_ec);
        if (merged && component_matches(comps_[index + 1].points, code_points(name.string()))) {
          if (index + 2 == comps_.size()) {
            found_.insert(next);
          } else if (is_dir(next)) {
            enter.push_back(Frame{next, index + 2});
          }
        }
        // Links to folders are not followed, so a loop of links cannot make it endless.
        if (!type_ec && fs::is_directory(st)) enter.push_back(Frame{next, index});
      } else if (component_matches(c.points, code_points(name.string()))) {
        if (last) {
          found_.insert(next);
        } else if (is_dir(next)) {
          enter.push_back(Frame{next, index + 1});
        }
      }
      it.increment(ec);
      if (ec) it = fs::directory_iterator();
      if (!enter.empty()) break;
    }
    if (enter.empty()) {
      stack_.pop_back();
      continue;
    }
    for (Frame& f : enter)
      stack_.push_back(std::move(f));
  }
  done_ = true;
  return true;
}

std::expected<std::vector<fs::path>, std::string> glob_paths(std::string_view pattern,
                                                             const GlobLimits& limits,
                                                             bool* too_broad) {
  auto walk = PatternWalk::parse(pattern);
  if (!walk) return std::unexpected(walk.error());
  const bool done = walk->walk_on(limits);
  if (too_broad) *too_broad = !done;
  return std::vector<fs::path>(walk->found().begin(), walk->found().end());
}

bool is_log_pattern(std::string_view path) {
  return path.find('*') != std::string_view::npos;
}

namespace {

// The most recently written regular file among the paths; among equal times the first in
// ascending path order, and a file whose time cannot be read counts as the oldest.
std::optional<fs::path> newest_file(const std::set<fs::path>& a, const std::set<fs::path>& b) {
  std::vector<fs::path> all;
  all.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  bool best_has_time = false;
  for (const fs::path& m : all) {
    std::error_code ec;
    if (!fs::is_regular_file(m, ec)) continue;
    std::error_code time_ec;
    const fs::file_time_type t = fs::last_write_time(m, time_ec);
    const bool has_time = !time_ec;
    if (!best || (has_time && (!best_has_time || t > *best_time))) {
      best = m;
      best_has_time = has_time;
      if (has_time) best_time = t;
    }
  }
  return best;
}

}  // namespace

ResolvedLog LogResolver::resolve(const LogAdapter& adapter, const GlobLimits& limits, bool paced) {
  ResolvedLog resolved;
  if (patterns_.size() != adapter.paths.size()) patterns_.assign(adapter.paths.size(), Pattern{});
  for (std::size_t i = 0; i < adapter.paths.size(); ++i) {
    const std::string path = expand_env_vars(adapter.paths[i]);
    std::error_code ec;
    if (!is_log_pattern(path)) {
      if (fs::is_regular_file(path, ec)) {
        resolved.file = fs::path(path);
        return resolved;
      }
      continue;
    }
    Pattern& p = patterns_[i];
    if (p.text != path || !p.walk) {
      p = Pattern{};
      p.text = path;
      auto walk = PatternWalk::parse(path);
      if (!walk) continue;
      p.walk = std::move(*walk);
    }
    const MonoTime now = clock_->now();
    if (!paced || !p.next_walk || now >= *p.next_walk) {
      // Once a pattern has been walked whole, it is walked again only to notice a newer
      // file: in short slices, so that it never takes the core for long at a time.
      const GlobLimits slice =
          paced && p.walked_once
              ? GlobLimits{std::max<std::size_t>(limits.max_entries / kRestSliceDivisor, 1),
                           limits.max_time / kRestSliceDivisor}
              : limits;
      const bool done = p.walk->walk_on(slice);
      const MonoTime walked = clock_->now();
      const auto took = std::max(walked - now, MonoTime::duration::zero());
      if (done) {
        p.spread = p.cut;
        p.cut = false;
        p.walked_once = true;
        p.complete = p.walk->found();
        p.walk->restart();
      } else {
        p.cut = true;
        p.spread = true;
      }
      const int share = p.walked_once ? kWalkShareInverse : kFirstWalkShareInverse;
      p.next_walk = walked + took * share;
    }
    if (auto best = newest_file(p.complete, p.walk->found())) {
      resolved.file = std::move(best);
      return resolved;
    }
    if (p.spread && !resolved.too_broad) resolved.too_broad = path;
    if (!p.walked_once && (!resolved.walk_on_at || *p.next_walk < *resolved.walk_on_at))
      resolved.walk_on_at = p.next_walk;
  }
  return resolved;
}

std::optional<fs::path> resolve_log_file(const LogAdapter& adapter) {
  return resolve_log(adapter).file;
}

ResolvedLog resolve_log(const LogAdapter& adapter, const GlobLimits& limits) {
  LogResolver resolver;
  return resolver.resolve(adapter, limits, false);
}

}  // namespace kestrelon
