// Feeds arbitrary patterns, lines and context templates to the rule engine. The text that
// a pattern is said to require must stand in every line that the engine matches without
// that shortcut, and expanding a template never yields more than its cap.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "integrations/games/line_regex.hpp"

namespace {

// The input's parts, cut at the first two NUL bytes.
std::string_view part(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view out = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return out;
}

bool plain_match(std::string_view pattern, std::string_view line) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
  if (code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, 100000);
  pcre2_set_depth_limit(context, 1000);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                             data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return rc >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kestrelon;
  std::string_view rest(reinterpret_cast<const char*>(bytes), size);
  const std::string_view pattern = part(rest);
  const std::string line = json::repair_utf8(part(rest));
  const std::string_view tmpl = rest;

  const std::string required = required_literal(pattern);
  if (!required.empty() && plain_match(pattern, line) && line.find(required) == std::string::npos) {
    std::abort();
  }
  auto re = LineRegex::compile(pattern);
  if (!re) return 0;
  if (re->search(line) == SearchResult::match) {
    const std::string out = expand_template(tmpl, *re, 50);
    std::size_t chars = 0;
    for (char c : out)
      chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > 50) std::abort();
  }
  return 0;
}
