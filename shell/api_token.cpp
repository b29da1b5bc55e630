#include "shell/api_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/durable_file.hpp"
#include "core/module_log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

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
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 077) == 0 && st.st_size >= 0 &&
                    static_cast<std::size_t>(st.st_size) <= kMaxTokenFile;
  if (ours) {
    text.resize(kMaxTokenFile + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ours || text.size() > kMaxTokenFile || !utf8::is_valid(text)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(text);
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
    module_logger("desktop").warn("api token not written error={}", written.error());
  return token;
}

}  // namespace kestrelon
