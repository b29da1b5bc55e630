/*
 * Points an installed desktop entry at the folder it lies in. refresh_desktop_entry reads the
 * file, lets desktop_entry_for_folder compute the wanted text and writes it back only if it
 * differs, so true means that the file was changed.
 */
#include "shell/desktop_entry.hpp"

#include <system_error>

#include "core/durable_file.hpp"
#include "core/file_read.hpp"

namespace kestrelon {

namespace {

namespace fs = std::filesystem;

// A string value escapes the backslash.
std::string plain_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Exec quotes the program and escapes inside the quotes the double quote, the backquote,
// the dollar and the backslash; then the whole is escaped as a string value.
std::string exec_value(std::string_view program) {
  // Two layers of escaping follow each other: a$b becomes "a\$b" inside the quotes and then
  // "a\\$b" as a string value. One backslash in the path therefore ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return plain_value(quoted);
}

}  // namespace

std::string desktop_entry_for_folder(std::string_view entry, const fs::path& folder) {
  const std::string program = (folder / kDesktopProgram).string();
  const std::string icon = (folder / "icons" / "128x128.png").string();
  std::string out;
  bool in_group = false;
  while (!entry.empty()) {
    const std::size_t end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
    // Any other group header switches the rewriting off, so the Exec line of a further group keeps
    // its text.
    if (line.starts_with('[')) in_group = line.starts_with("[Desktop Entry]");
    std::string written(line);
    if (in_group && line.starts_with("Exec=")) written = "Exec=" + exec_value(program);
    if (in_group && line.starts_with("TryExec=")) written = "TryExec=" + plain_value(program);
    if (in_group && line.starts_with("Icon=")) written = "Icon=" + plain_value(icon);
    out += written;
    // A last line without a newline stays without one; otherwise the comparison in
    // refresh_desktop_entry would see a change where there is none.
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

std::expected<bool, std::string> refresh_desktop_entry(const fs::path& folder) {
  const fs::path file = folder / kDesktopEntryName;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto entry = read_whole_file(file);
  if (!entry) return std::unexpected(entry.error());
  const std::string wanted = desktop_entry_for_folder(*entry, folder);
  if (wanted == *entry) return false;
  if (auto written = write_file_durable(file, wanted); !written)
    return std::unexpected(written.error());
  return true;
}

}  // namespace kestrelon
