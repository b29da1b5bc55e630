#define PCRE2_CODE_UNIT_WIDTH 8
#include "integrations/games/line_regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// A line of an ordinary log needs a few hundred steps, and an ordinary rule stays far
// below the limit even on a line of 64 KiB; a rule that backtracks without end stops
// there within a fraction of a millisecond (with the JIT; a few without it).
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKib = 16 * 1024;
constexpr std::size_t kJitStackMax = 512 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

struct LineRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  bool jit = false;
  const char* subject = nullptr;
  int groups = 0;  // pairs set by the last match
  int last_rc = 0;
  std::string required;
  // Horspool shifts for the required text: lines are short and most lack it, so a
  // skip table beats the general substring search.
  std::array<std::uint8_t, 256> shift{};

  void set_required(std::string text) {
    required = std::move(text);
    if (required.size() > 255) required.resize(255);
    const std::size_t n = required.size();
    shift.fill(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i + 1 < n; ++i)
      shift[static_cast<unsigned char>(required[i])] = static_cast<std::uint8_t>(n - 1 - i);
  }

  bool has_required(std::string_view line) const {
    const std::size_t n = required.size();
    if (n == 0) return true;
    if (line.size() < n) return false;
    const char* needle = required.data();
    const char last = needle[n - 1];
    const char* text = line.data();
    const std::uint8_t* skip = shift.data();
    const std::size_t end = line.size();
    std::size_t i = 0;
    while (i + n <= end) {
      const char c = text[i + n - 1];
      if (c == last && std::memcmp(text + i, needle, n - 1) == 0) return true;
      i += skip[static_cast<unsigned char>(c)];
    }
    return false;
  }

  ~Impl() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
    if (context != nullptr) pcre2_match_context_free(context);
    if (data != nullptr) pcre2_match_data_free(data);
    if (code != nullptr) pcre2_code_free(code);
  }
};

LineRegex::LineRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;
LineRegex::~LineRegex() = default;

std::expected<LineRegex, std::string> LineRegex::compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
  if (impl->code == nullptr) {
    return std::unexpected(fmt::format("{} at offset {}", pcre2_message(error), offset));
  }
  impl->set_required(required_literal(pattern));
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  impl->data = pcre2_match_data_create_from_pattern(impl->code, nullptr);
  impl->context = pcre2_match_context_create(nullptr);
  if (impl->data == nullptr || impl->context == nullptr) {
    return std::unexpected(std::string("out of memory"));
  }
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  pcre2_set_heap_limit(impl->context, kHeapLimitKib);
  if (impl->jit) {
    impl->stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (impl->stack != nullptr) pcre2_jit_stack_assign(impl->context, nullptr, impl->stack);
  }
  return LineRegex(std::move(impl));
}

SearchResult LineRegex::search(std::string_view line) {
  Impl& m = *impl_;
  m.subject = line.data();
  m.groups = 0;
  m.last_rc = 0;
  if (!m.has_required(line)) {
    return SearchResult::no_match;
  }
  // The caller hands valid UTF-8: checking it again for every rule would cost more
  // than the search.
  const int rc = pcre2_match(m.code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                             PCRE2_NO_UTF_CHECK, m.data, m.context);
  if (rc >= 0) {
    m.groups = rc == 0 ? static_cast<int>(pcre2_get_ovector_count(m.data)) : rc;
    return SearchResult::match;
  }
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return SearchResult::no_match;
  m.last_rc = rc;
  return SearchResult::limit;
}

std::string_view LineRegex::group(std::size_t number) const {
  const Impl& m = *impl_;
  if (number >= static_cast<std::size_t>(m.groups)) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
  const PCRE2_SIZE start = ov[2 * number];
  const PCRE2_SIZE end = ov[2 * number + 1];
  if (start == PCRE2_UNSET || end == PCRE2_UNSET || end < start) return {};
  return std::string_view(m.subject + start, end - start);
}

std::string_view LineRegex::group(std::string_view name) const {
  const std::string key(name);
  const int n =
      pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return {};
  return group(static_cast<std::size_t>(n));
}

std::string LineRegex::limit_text() const {
  return pcre2_message(impl_->last_rc);
}

bool LineRegex::jit() const {
  return impl_->jit;
}

const std::string& LineRegex::required_text() const {
  return impl_->required;
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view resolve_ref(std::string_view name, const LineRegex& match) {
  bool numeric = !name.empty();
  std::size_t number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    number = number > 100000 ? number : number * 10 + static_cast<std::size_t>(c - '0');
  }
  return numeric ? match.group(number) : match.group(name);
}

}  // namespace

std::string expand_template(std::string_view tmpl, const LineRegex& match, std::size_t max_chars) {
  std::string out;
  // A character takes at most four bytes: past that much the cut below is certain.
  const std::size_t enough = max_chars > SIZE_MAX / 4 ? SIZE_MAX : max_chars * 4;
  std::size_t i = 0;
  while (i < tmpl.size() && out.size() < enough) {
    const std::size_t dollar = tmpl.find('$', i);
    out.append(tmpl.substr(i, dollar - i));
    if (dollar == std::string_view::npos) break;
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string_view name;
    std::size_t after = i;
    if (i < tmpl.size() && tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        name = tmpl.substr(i + 1, close - i - 1);
        after = close + 1;
      }
    } else {
      while (after < tmpl.size() && name_char(tmpl[after]))
        ++after;
      name = tmpl.substr(i, after - i);
    }
    if (name.empty()) {
      out.push_back('$');
      continue;
    }
    out.append(resolve_ref(name, match));
    i = after;
  }
  return std::string(utf8::first_chars(out, max_chars));
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The index after a bracketed argument that starts at p[i] ("{...}", "<...>", "'...'"),
// or i when none starts there.
std::size_t skip_bracketed(std::string_view p, std::size_t i) {
  if (i >= p.size()) return i;
  const char open = p[i];
  const char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : '\0';
  if (close == '\0') return i;
  const std::size_t end = p.find(close, i + 1);
  return end == std::string_view::npos ? p.size() : end + 1;
}

// The index after the escape that starts at p[i] == '\\', with its argument.
std::size_t skip_escape(std::string_view p, std::size_t i) {
  std::size_t j = i + 2;
  if (i + 1 >= p.size()) return p.size();
  switch (p[i + 1]) {
    case 'x':
      if (j < p.size() && p[j] == '{') return skip_bracketed(p, j);
      for (int n = 0; n < 2 && j < p.size() && is_hex(p[j]); ++n)
        ++j;
      return j;
    case 'o':
    case 'N':
      // Only a brace gives these an argument: "\N" alone is any character but a newline,
      // and a quote after it is a plain quote.
      if (j < p.size() && p[j] == '{') return skip_bracketed(p, j);
      return j;
    case 'k':
      return skip_bracketed(p, j);
    case 'p':
    case 'P':
      if (j < p.size() && p[j] == '{') return skip_bracketed(p, j);
      return std::min(p.size(), j + 1);
    case 'g':
      if (j < p.size() && (p[j] == '{' || p[j] == '<' || p[j] == '\'')) return skip_bracketed(p, j);
      if (j < p.size() && (p[j] == '-' || p[j] == '+')) ++j;
      while (j < p.size() && is_digit(p[j]))
        ++j;
      return j;
    case 'c':
      return std::min(p.size(), j + 1);
    default:
      if (is_digit(p[i + 1])) {
        while (j < p.size() && is_digit(p[j]))
          ++j;
      }
      return j;
  }
}

}  // namespace

std::string required_literal(std::string_view p) {
  // Options that change what a literal matches, quoting, and start-of-pattern verbs are
  // not followed: such a pattern gets no required text.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      if (p[i + 1] == 'Q' || p[i + 1] == 'E') return {};
      ++i;
      continue;
    }
    if (p[i] == '(' && p[i + 1] == '*') return {};
    if (p[i] == '(' && p[i + 1] == '?' && i + 2 < p.size() &&
        std::string_view("imnsxJU-^)#").find(p[i + 2]) != std::string_view::npos) {
      return {};
    }
  }
  std::string best;
  std::string run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  // A quantifier makes the atom before it optional or repeated.
  auto quantified = [&](std::size_t next) {
    return next < p.size() &&
           (p[next] == '?' || p[next] == '*' || p[next] == '+' || p[next] == '{');
  };
  constexpr std::string_view kEscapedPlain = "[](){}.*+?|^$\\/-: #%&'\"<>=!,;@~`";
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      const std::size_t next = skip_escape(p, i);
      const bool plain = i + 1 < p.size() && next == i + 2 &&
                         kEscapedPlain.find(p[i + 1]) != std::string_view::npos;
      if (depth == 0 && plain && !quantified(next)) {
        run.push_back(p[i + 1]);
      } else {
        end_run();
      }
      i = next;
      continue;
    }
    if (c == '[') {
      end_run();
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          // In a class only a few escapes take a braced argument, and "\c" the character
          // after it; any other is two characters, whatever follows it (a reference there
          // is no reference).
          const bool braced = j + 2 < p.size() && p[j + 2] == '{' &&
                              std::string_view("xopPN").find(p[j + 1]) != std::string_view::npos;
          const bool control = j + 1 < p.size() && p[j + 1] == 'c';
          j = braced || control ? skip_escape(p, j) : std::min(p.size(), j + 2);
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          // A named class such as [:alpha:] is letters between "[:" and ":]"; anything
          // else is a plain "[" of the class.
          std::size_t k = j + 2;
          if (k < p.size() && p[k] == '^') ++k;
          while (k < p.size() && p[k] >= 'a' && p[k] <= 'z')
            ++k;
          j = p.substr(k, 2) == ":]" ? k + 2 : j + 1;
        } else {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    if (c == '{') {
      // A counted repeat of whatever came before: its digits are no text. A brace that
      // starts no count is a plain character, and what follows it is read as usual.
      end_run();
      std::size_t j = i + 1;
      while (j < p.size() && (is_digit(p[j]) || p[j] == ',' || p[j] == ' '))
        ++j;
      i = j < p.size() && p[j] == '}' ? j + 1 : i + 1;
      continue;
    }
    if (c == '(' || c == ')') {
      end_run();
      depth += c == '(' ? 1 : (depth > 0 ? -1 : 0);
      ++i;
      continue;
    }
    if (c == '|') {
      // An alternative anywhere, even in a group or where the scan may have misread a
      // class: no text is required. Only patterns without one get the shortcut.
      return {};
    }
    const std::size_t len = utf8::decode_at(p, i).len;
    const bool special =
        c == '.' || c == '^' || c == '$' || c == '?' || c == '*' || c == '+' || c == '}';
    if (depth == 0 && !special && !quantified(i + len)) {
      run.append(p.substr(i, len));
    } else {
      end_run();
    }
    i += len;
  }
  end_run();
  if (best.size() < 3) return {};
  return best;
}

}  // namespace kestrelon
