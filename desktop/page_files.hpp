// The page's files as the window is served them: by the path of a request to the page's
// origin ("/", "/index.html", "/assets/index-3f2a.js"), the file's bytes and media type.
//
// Thread safety: a PageSource is called on the main thread only; the embedded page's
// table is immutable.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::desktop {

struct PageFile {
  std::string mime;
  std::string bytes;
};

// Absent: no such file (the request fails as not found).
using PageSource = std::function<std::optional<PageFile>(std::string_view path)>;

// The media type by the file name's extension; "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

// The path of a request reduced to the name of a page file: the query and fragment cut
// off, "/" meaning "index.html", percent escapes left as they are. Absent for a path
// that could leave the page's files ("..", a backslash, an empty segment).
std::optional<std::string> page_file_name(std::string_view path);

// A page held in memory, by file name ("index.html", "assets/app.js"): the tests' pages.
PageSource page_from_map(std::map<std::string, std::string> files);

// The page built into the program.
PageSource embedded_page();

}  // namespace kestrelon::desktop
