#include "desktop/page_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/app_config.hpp"
#include "desktop/embedded_page.hpp"

namespace kestrelon::desktop {
namespace {

TEST(PageFiles, RequestPathsMapToFileNamesOrAreRefused) {
  struct Case {
    std::string_view path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-3f2a.js", "assets/index-3f2a.js"},
      {"/index.html?x=1#top", "index.html"},
      {"/?v=2", "index.html"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../../x", std::nullopt},
      {"/assets//x.js", std::nullopt},
      {"/assets/./x.js", std::nullopt},
      {"/a\\b", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_file_name(c.path), c.name) << c.path;
}

TEST(PageFiles, MediaTypesFollowTheExtension) {
  EXPECT_EQ(mime_for_path("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_for_path("assets/index-3f2a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for_path("assets/index.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_for_path("assets.d/noext"), "application/octet-stream");
}

TEST(PageFiles, MapPageServesItsFilesOnly) {
  PageSource page = page_from_map({{"index.html", "<p>hi</p>"}, {"assets/a.js", "1;"}});
  auto index = page("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, "<p>hi</p>");
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_TRUE(page("/assets/a.js"));
  EXPECT_FALSE(page("/assets/b.js"));
  EXPECT_FALSE(page("/../index.html"));
}

TEST(PageFiles, EmbeddedPageDecompressesToItsRecordedBytes) {
  ASSERT_FALSE(embedded_page_files().empty());
  bool has_index = false;
  for (const EmbeddedPageFile& f : embedded_page_files()) {
    auto bytes = decompress_page_file(f);
    ASSERT_TRUE(bytes) << f.name;
    EXPECT_EQ(bytes->size(), f.plain_size);
    if (f.name == "index.html") has_index = true;
  }
  EXPECT_TRUE(has_index);
  auto index = embedded_page()("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<html"), std::string::npos);
  // A damaged table entry is refused, not served half-decoded.
  EmbeddedPageFile damaged = embedded_page_files().front();
  damaged.size /= 2;
  EXPECT_FALSE(decompress_page_file(damaged));
}

TEST(AppConfig, PolicyHasTheFiveDirectivesInOrder) {
  const std::string_view policy = content_security_policy();
  EXPECT_EQ(
      policy,
      "default-src 'self'; connect-src 'self' https://kestrelon.app https://code.kestrelon.app "
      "http://127.0.0.1:3847 kestrelon: kestrelon://app; "
      "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
  EXPECT_EQ(policy.find("script-src"), std::string_view::npos);
}

TEST(AppConfig, DefaultIconIsSixteenSquareRgba) {
  const auto& icon = default_icon_rgba();
  EXPECT_EQ(icon.size(), 1024u);
  EXPECT_EQ(icon[3], 0);  // the corner is clear
  const std::size_t centre = (8 * kIconSize + 8) * 4;
  EXPECT_EQ(icon[centre + 3], 0xff);
}

}  // namespace
}  // namespace kestrelon::desktop
