// The local API's token: read from the file `api_token` when it holds one of ours, else
// made afresh and written there. The hotkey daemon and the page get it from the program;
// the file lets other local tools of the streamer's own user find it.
//
// The file is ours only when it is a regular file (not a link) owned by this user that
// nobody else can read; anything else is replaced by a new token in a new private file,
// so a token planted or exposed by someone else is never used.
//
// Blocking file work: call it at start-up or from the blocking pool. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// private_runtime_folder(): where the token lives when there is no data folder.
#include "shell/data_folder.hpp"

namespace kestrelon {

inline constexpr std::size_t kMinApiTokenBytes = 16;
inline constexpr std::string_view kApiTokenFile = "api_token";

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string generate_api_token();

// The token kept in the file when it is ours and at least 16 bytes long once white space
// is trimmed at both ends; absent otherwise.
std::optional<std::string> read_api_token(const std::filesystem::path& file);

// The token for this run, from `folder`/`file_name` or made and written there (the
// folder is made private to the user when this creates it). A failed write is logged
// and the new token used all the same.
std::string establish_api_token(const std::filesystem::path& folder,
                                std::string_view file_name = kApiTokenFile);

}  // namespace kestrelon
