// embed_page: writes the C++ source that builds the page's files into the program.
//
//   embed_page OUTPUT.cpp ROOT
//
// Each file below ROOT is stored Brotli-compressed under its path relative to ROOT, with
// forward slashes, in name order. The files are listed when the build runs, since the
// page's build names its script and style sheet after their contents. Runs at build
// time only.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_page OUTPUT.cpp ROOT\n");
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = argv[2];
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec || files.empty()) {
    std::fprintf(stderr, "embed_page: no page files in %s\n", root.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::string src;
  src += "// Written by embed_page at build time.\n";
  src +=
      "#include \"desktop/embedded_page.hpp\"\n\nnamespace kestrelon::desktop {\n\nnamespace {\n\n";
  std::string table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    std::string plain;
    if (!read_all(file, plain)) {
      std::fprintf(stderr, "embed_page: cannot read %s\n", file.c_str());
      return 1;
    }
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                               &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_page: cannot compress %s\n", file.c_str());
      return 1;
    }
    const std::string name = fs::relative(file, root).generic_string();
    const std::string var = "kFile" + std::to_string(i);
    src += "const unsigned char " + var + "[] = {";
    for (std::size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) src += "\n";
      src += std::to_string(packed[b]);
      src += ',';
    }
    src += "\n};\n\n";
    table += "    {\"" + name + "\", " + var + ", sizeof(" + var + "), " +
             std::to_string(plain.size()) + "},\n";
  }
  src += "const EmbeddedPageFile kFiles[] = {\n";
  src += table;
  if (table.empty()) src += "    {\"\", nullptr, 0, 0},\n";
  src += "};\n\n}  // namespace\n\n";
  src += "std::span<const EmbeddedPageFile> embedded_page_files() {\n";
  src += table.empty() ? "  return {};\n" : "  return kFiles;\n";
  src += "}\n\n}  // namespace kestrelon::desktop\n";
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << src;
  return out ? 0 : 1;
}
