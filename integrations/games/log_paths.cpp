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

struct Component {
  std::string text;
  std::u32string points;
  bool wildcard = false;
  bool recursive = false;
};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// What a walk has used of its limits.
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

void walk(const fs::path& dir, const std::vector<Component>& comps, std::size_t index,
          std::set<fs::path>& out, Budget& budget) {
  if (budget.exhausted) return;
  if (index == comps.size()) {
    out.insert(dir);
    return;
  }
  const Component& c = comps[index];
  const bool last = index + 1 == comps.size();
  std::error_code ec;
  if (c.recursive) {
    // Zero or more folders; links to folders are not descended into, so a loop of links
    // cannot make the walk endless.
    walk(dir, comps, index + 1, out, budget);
    fs::recursive_directory_iterator it(dir.empty() ? fs::path(".") : dir,
                                        fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!budget.take()) return;
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        walk(dir.empty() ? it->path().lexically_relative(".") : it->path(), comps, index + 1, out,
             budget);
      }
    }
    return;
  }
  if (!c.wildcard) {
    const fs::path next = dir / c.text;
    if (last) {
      if (fs::exists(fs::symlink_status(next, ec))) out.insert(next);
    } else if (is_dir(next)) {
      walk(next, comps, index + 1, out, budget);
    }
    return;
  }
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!budget.take()) return;
    const std::string name = it->path().filename().string();
    if (!component_matches(c.points, code_points(name))) continue;
    const fs::path next = dir / name;
    if (last) {
      out.insert(next);
    } else if (is_dir(next)) {
      walk(next, comps, index + 1, out, budget);
    }
  }
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> glob_paths(std::string_view pattern,
                                                             const GlobLimits& limits,
                                                             bool* too_broad) {
  std::vector<Component> comps;
  fs::path base;
  std::string_view rest = pattern;
  if (rest.starts_with('/')) {
    base = "/";
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view text = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (text.empty()) continue;
    Component c;
    c.text = std::string(text);
    c.points = code_points(text);
    if (auto ok = check_component(c.points); !ok) return std::unexpected(ok.error());
    c.recursive = text == "**";
    c.wildcard = has_wildcard(text);
    comps.push_back(std::move(c));
  }
  // The literal leading folders are the base of the walk.
  std::size_t first = 0;
  while (first + 1 < comps.size() && !comps[first].wildcard) {
    base /= comps[first].text;
    ++first;
  }
  std::set<fs::path> found;
  Budget budget{limits, std::chrono::steady_clock::now() + limits.max_time};
  if (first < comps.size()) {
    comps.erase(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(first));
    if (base.empty() || is_dir(base)) walk(base, comps, 0, found, budget);
  }
  if (too_broad) *too_broad = budget.exhausted;
  return std::vector<fs::path>(found.begin(), found.end());
}

bool is_log_pattern(std::string_view path) {
  return path.find('*') != std::string_view::npos;
}

std::optional<fs::path> resolve_log_file(const LogAdapter& adapter) {
  return resolve_log(adapter).file;
}

ResolvedLog resolve_log(const LogAdapter& adapter, const GlobLimits& limits) {
  ResolvedLog resolved;
  for (const std::string& entry : adapter.paths) {
    const std::string path = expand_env_vars(entry);
    std::error_code ec;
    if (!is_log_pattern(path)) {
      if (fs::is_regular_file(path, ec)) {
        resolved.file = fs::path(path);
        return resolved;
      }
      continue;
    }
    bool too_broad = false;
    auto matches = glob_paths(path, limits, &too_broad);
    if (too_broad && !resolved.too_broad) resolved.too_broad = path;
    if (!matches) continue;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    bool best_has_time = false;
    // Ascending path order: a later match replaces the best only when strictly newer.
    for (const fs::path& m : *matches) {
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
    if (best) {
      resolved.file = std::move(best);
      return resolved;
    }
  }
  return resolved;
}

}  // namespace kestrelon
