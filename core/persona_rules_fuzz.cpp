// Feeds arbitrary bytes to the persona file reader and then to the persona rules, as the
// content store and the editor apply them. Tidying must be idempotent, and a tidied
// sheet's texts must hold no white space at their ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/persona_rules.hpp"
#include "core/prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto trimmed = trim_unicode_white(text);
  if (trim_unicode_white(trimmed) != trimmed) std::abort();
  auto persona = read_persona_text(text);
  if (!persona) return 0;
  if (auto guarded = impersonation_guard(*persona); !guarded) {
    (void)format_content_error(guarded.error());
  }
  const auto tidy = normalize_persona(*persona);
  if (!(normalize_persona(tidy) == tidy)) std::abort();
  if (trim_unicode_white(tidy.name) != tidy.name) std::abort();
  if (auto valid = validate_persona(tidy); !valid) (void)format_content_error(valid.error());
  (void)impersonation_guard(tidy);
  return 0;
}
