/*
 * Checks what the desktop program settles for the rest of the product: the order of its content
 * folders, the JSON text of an activity entry, the update feed with its public key, and the
 * version. The tests share no state and can run in any order. The folder tests work in a temporary
 * directory, while the version test reads package.json from the source tree, so that tree has to
 * be present when the tests run.
 */
#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "desktop/app_config.hpp"
#include "shell/updates/minisign.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ContentRoots, TheFolderBesideTheProgramComesFirstAndTheUserRootLast) {
  testing::TempDir dir;
  // Only bin/content is created. The user root is never made on disk and is still expected in the
  // list, so a missing user folder must not be dropped.
  fs::create_directories(dir / "bin" / "content");
  const fs::path user = dir / "data" / "content";
  EXPECT_EQ(content_roots(dir / "bin", user),
            (std::vector<fs::path>{dir / "bin" / "content", user}));
  EXPECT_EQ(content_roots(dir / "bin", std::nullopt),
            (std::vector<fs::path>{dir / "bin" / "content"}));
}

TEST(ContentRoots, WithoutContentBesideTheProgramOnlyADevelopmentBuildUsesTheSourceTree) {
  testing::TempDir dir;
  const fs::path user = dir / "data" / "content";
  const std::vector<fs::path> roots = content_roots(dir / "bin", user);
  // Stops the test here on an empty list, since back() and front() below are undefined on one.
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.back(), user);
#ifdef KESTRELON_SOURCE_CONTENT
  ASSERT_EQ(roots.size(), 2u);
  // The expected path is made canonical first, because paths compare by their text and a symlink
  // or ".." in the macro would make the same folder look different.
  EXPECT_EQ(roots.front(), fs::canonical(KESTRELON_SOURCE_CONTENT));
  EXPECT_TRUE(fs::is_directory(roots.front() / "personas"));
#else
  EXPECT_EQ(roots.size(), 1u);
#endif
}

TEST(ActivityPage, EveryFieldIsThereInItsOrderAbsentOnesAsNull) {
  ActivityEntry entry = activity_entry_new(ActivityKind::line, "Nice shot.");
  entry.persona_id = "host";
  const json::Written v = activity_page_value(entry);
  // Comparing the whole text pins the order of the fields as well as their values. The id and the
  // time are taken from the entry, so the test does not depend on what they are.
  EXPECT_EQ(v.text(), R"({"id":")" + entry.id + R"(","at_ms":)" + std::to_string(entry.at_ms) +
                          R"(,"kind":"line","message":"Nice shot.","caption":null,"event":null,)"
                          R"("persona_id":"host","timing":null,"requested_by":null,)"
                          R"("request_id":null,"path":null})");
  // The lookups go to the value rather than the text: a field without content must be found and
  // hold null, not be left out.
  for (const char* key : {"id", "at_ms", "kind", "message", "caption", "event", "persona_id",
                          "timing", "requested_by", "request_id", "path"})
    EXPECT_NE(v.find(key), nullptr) << key;
  EXPECT_EQ(v.find("persona_id")->as_string(), "host");
  EXPECT_TRUE(v.find("caption")->is_null());
  EXPECT_EQ(v.find("kind")->as_string(), "line");
}

TEST(UpdateFeed, TheFeedIsOnTheProductSiteAndTheKeyIsAMinisignKey) {
  EXPECT_EQ(kUpdateFeed, std::string(kProductSite) + "/latest.json");
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  auto key = decode_minisign_public_key(kUpdatePublicKey);
  ASSERT_TRUE(key) << key.error();
  // Ties the test to one particular key, so changing kUpdatePublicKey means changing this id with
  // it.
  EXPECT_EQ(minisign_key_id_text(key->key_id), "8F874CB0BAA29E5E");
}

// The build's version is the one the page's package, the bridge and the update check
// carry; the page's package.json is kept to it by hand.
TEST(Version, ThePageAndTheProgramCarryTheBuildsVersion) {
  const std::string package =
      testing::read_file(fs::path(KESTRELON_SOURCE_DIR) / "desktop" / "web" / "package.json");
  auto parsed = json::parse(package);
  ASSERT_TRUE(parsed) << package;
  const json::Value* version = parsed->find("version");
  ASSERT_NE(version, nullptr);
  ASSERT_TRUE(version->is_string());
  EXPECT_EQ(version->as_string(), kProductVersion)
      << "desktop/web/package.json and project(VERSION) in CMakeLists.txt disagree";
}

}  // namespace
}  // namespace kestrelon::desktop
