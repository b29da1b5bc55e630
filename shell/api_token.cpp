#include "shell/api_token.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTokenFile = 4096;

}  // namespace

std::string generate_api_token() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  std::string token;
  token.reserve(32);
  for (const std::uint8_t b : bytes)
    token += fmt::format("{:02x}", b);
  return token;
}

std::optional<std::string> read_api_token(const fs::path& file) {
  auto text = read_regular_file(file, kMaxTokenFile, FileAccess::private_to_user);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*text);
  if (trimmed.size() < kMinApiTokenBytes) return std::nullopt;
  return std::string(trimmed);
}

std::string establish_api_token(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  const fs::path file = folder / file_name;
  if (auto kept = read_api_token(file)) return *kept;
  std::string token = generate_api_token();
  // The new file is made under a temporary name with its final private mode and renamed
  // over the old name, so a link or a foreign file there is replaced, never followed.
  if (auto written = write_file_durable(file, token, kFileModePrivate); !written)
    shell_log().warn("api token not written error={}", written.error());
  return token;
}

}  // namespace kestrelon
