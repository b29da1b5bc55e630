// The page's files as built into the program, each compressed with Brotli. The table is
// written at build time by the program embed_page (embed_page_main.cpp) from the page's
// build output. Immutable; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrelon::desktop {

struct EmbeddedPageFile {
  std::string_view name;  // "index.html", "assets/index-3f2a.js"
  const unsigned char* data;
  std::size_t size;        // compressed bytes
  std::size_t plain_size;  // bytes once decompressed
};

// Defined in the generated source.
std::span<const EmbeddedPageFile> embedded_page_files();

// The file's bytes, decompressed; absent when the stored bytes do not decompress to the
// recorded size.
std::optional<std::string> decompress_page_file(const EmbeddedPageFile& file);

}  // namespace kestrelon::desktop
