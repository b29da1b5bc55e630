/*
 * Serves the built-in page by turning a requested path into a file name, searching the embedded
 * table for it and decompressing the match on each request. An unknown name and a failed
 * decompression both give nullopt.
 */
#include "desktop/embedded_page.hpp"

#include <brotli/decode.h>

#include "desktop/page_files.hpp"

namespace kestrelon::desktop {

std::optional<std::string> decompress_page_file(const EmbeddedPageFile& file) {
  std::string out(file.plain_size, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(file.size, file.data, &decoded,
                                                        reinterpret_cast<uint8_t*>(out.data()));
  // A stream that ends early still reports success, and the size check keeps its zero-filled tail
  // from being served.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size) return std::nullopt;
  return out;
}

PageSource embedded_page() {
  return [](std::string_view path) -> std::optional<PageFile> {
    const std::optional<std::string> name = page_file_name(path);
    if (!name) return std::nullopt;
    for (const EmbeddedPageFile& f : embedded_page_files()) {
      if (f.name != *name) continue;
      std::optional<std::string> bytes = decompress_page_file(f);
      if (!bytes) return std::nullopt;
      return PageFile{std::string(mime_for_path(f.name)), std::move(*bytes)};
    }
    return std::nullopt;
  };
}

}  // namespace kestrelon::desktop
