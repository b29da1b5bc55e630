#define PCRE2_CODE_UNIT_WIDTH 8
#include "integrations/games/line_regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace kestrelon {

namespace {

// A line of an ordinary log needs a few hundred steps; a hundred thousand times that is
// still a few milliseconds.
constexpr std::uint32_t kMatchLimit = 1'000'000;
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

// Appends at most `room` characters of s; returns false when s did not fit whole.
bool append_chars(std::string& out, std::string_view s, std::size_t& room) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (room == 0) return false;
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80)
      ++len;
    out.append(s.substr(i, len));
    i += len;
    --room;
  }
  return true;
}

}  // namespace

std::string expand_template(std::string_view tmpl, const LineRegex& match, std::size_t max_chars) {
  std::string out;
  std::size_t room = max_chars;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t dollar = tmpl.find('$', i);
    if (!append_chars(out, tmpl.substr(i, dollar - i), room)) return out;
    if (dollar == std::string_view::npos) break;
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      if (!append_chars(out, "$", room)) return out;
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
      if (!append_chars(out, "$", room)) return out;
      continue;
    }
    if (!append_chars(out, resolve_ref(name, match), room)) return out;
    i = after;
  }
  return out;
}

}  // namespace kestrelon
