// The page's opener operations: a web link or a mail or phone address opened with the
// desktop's default handler, and a file or folder opened or shown in its folder, only
// inside the folders that the program hands the page (the clips folder). Everything
// else is refused with a text.
//
// The checks are plain functions; open_url, open_path and reveal_items ask the desktop
// (GIO and the file manager's D-Bus interface) and run on the main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::desktop {

// Longer addresses and paths are refused: no link of the page comes near them.
inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::size_t kMaxPathBytes = 4096;

// True when the text is not empty, within `max_bytes` and free of control characters
// (NUL, line breaks, U+007F among them).
bool plain_text(std::string_view text, std::size_t max_bytes);

// True for mailto:, tel:, http:// and https:// addresses (the scheme in any case) that
// plain_text holds to kMaxUrlBytes.
bool url_may_open(std::string_view url);

// True when the path, plain text of at most kMaxPathBytes, with its links resolved, is
// one of the roots or lies below one.
bool path_inside(const std::filesystem::path& path,
                 const std::vector<std::filesystem::path>& roots);

std::expected<void, std::string> open_url(std::string_view url);
std::expected<void, std::string> open_path(const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& roots);
// Shows the files selected in their folder window; where no file manager offers that,
// opens the first one's folder.
std::expected<void, std::string> reveal_items(const std::vector<std::filesystem::path>& paths,
                                              const std::vector<std::filesystem::path>& roots);

// The environment that a program opened for the user starts with.
std::vector<std::string> user_program_environment();

}  // namespace kestrelon::desktop
