/*
 * Runs the updater end to end against a loopback server, with real tar runs and a real folder
 * tree. Fixture sets up an old release and the server's answers, and its helpers drive the
 * coroutines to their end, so each test reads as serve, check, install and inspect. Besides the
 * returned error, most tests look at the disk: the program's text tells which release is in place,
 * and the listing beside it shows leftovers. The feed's "0.2.0" and the version asked for in
 * install_it have to agree.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/json_written.hpp"
#include "shell/update_feed_test_support.hpp"
#include "testing/fake_server.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeServer;
using testing::MinisignSigner;
using testing::RecordedRequest;

// Gives an empty text on success and the reason otherwise, so a caller can compare with "" and see
// tar's own message when it fails.
std::string run_tar(const std::vector<std::string>& args) {
  ChildProgram p;
  p.program = "tar";
  p.args = args;
  p.limit = std::chrono::seconds(20);
  auto r = run_child(p);
  if (!r) return r.error();
  return r->success() ? "" : exit_status_text(*r) + " " + r->err;
}

// A package as a release is made: the program's folder in a compressed tar.
std::string make_package(const testing::TempDir& dir, std::string_view program_text,
                         bool with_program = true, bool with_marker = true) {
  const fs::path src = dir / "release";
  // Starts from an empty folder: calls share `dir`, and a program or marker left by an earlier
  // call would end up in a package meant to lack it.
  fs::remove_all(src);
  if (with_program) {
    testing::write_file(src / "kestrelon-desktop", program_text);
    // Sets the owner's execute bit, without which install_package refuses the program.
    fs::permissions(src / "kestrelon-desktop", fs::perms::owner_all);
  }
  if (with_marker) testing::write_file(src / ".kestrelon-release", "0.2.0\n");
  // Present in every package, so an archive without program and marker still unpacks and fails for
  // the intended reason; it also covers nested folders.
  testing::write_file(src / "content" / "personas" / "p.json", "{}");
  const fs::path out = dir / "package.tar.gz";
  const std::string err =
      run_tar({"--create", "--gzip", "--file", out.string(), "--directory", src.string(), "."});
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(err, "");
  return testing::read_file(out);
}

// Collects progress events in order. The callback holds `this`, so the object must stay in place
// until the install has ended; the tests read `seen` without the lock only after that.
struct Events {
  std::mutex mutex;
  std::vector<UpdateProgress> seen;
  UpdateProgressFn fn() {
    return [this](const UpdateProgress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
    };
  }
};

// A feed and a package server on loopback, an installed program folder and an updater.
struct Fixture {
  // Stands before `install`, whose initialiser reads it, and is destroyed after the server,
  // runtime and pool that work with files in it.
  testing::TempDir dir{"kestrelon-updater"};
  MinisignSigner signer;
  FakeServer server;
  testing::Runtime runtime;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
  // Has a parent folder of its own, so beside() sees the updater's leftovers and not the packages
  // and downloads kept elsewhere in `dir`.
  fs::path install = dir / "opt" / "kestrelon";

  // What the routes answer; set by the test between requests.
  std::mutex mutex;
  // While empty, the feed route answers 404.
  std::optional<FakeReply> feed_reply;
  FakeReply package_reply;

  // Lays out the old release. old-only.txt is in no package, so its absence later proves that the
  // folder was replaced and not merely written over.
  Fixture() {
    testing::write_file(install / "kestrelon-desktop", "old program");
    testing::write_file(install / "old-only.txt", "old");
    testing::write_file(install / ".kestrelon-release", "0.1.11\n");
    // The reply is looked up at request time, so a test can change it with serve() while the
    // server runs.
    server.on_http("GET", "/latest.json", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return feed_reply.value_or(FakeReply::text(404, "Not Found", "text/plain"));
    });
    server.on_http("GET", "/pkg.tar.gz", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return package_reply;
    });
  }

  void serve(std::optional<FakeReply> feed, FakeReply package) {
    std::lock_guard lock(mutex);
    feed_reply = std::move(feed);
    package_reply = std::move(package);
  }
  void serve(std::string feed, FakeReply package) {
    // Naming the optional type picks the overload above; the text becomes a 200 reply.
    serve(std::optional<FakeReply>(FakeReply::text(200, std::move(feed))), std::move(package));
  }
  // The signature is passed in, not made here, so a test can pair a package with a wrong one.
  void serve_signed(const std::string& package, const std::string& signature) {
    serve(feed_text("0.2.0", server.base_url() + "/pkg.tar.gz", signature),
          FakeReply::text(200, package, "application/gzip"));
  }

  // Each call makes a new Updater that has found nothing yet, so it needs its own check before an
  // install. `idle` limits silence in the download only; the check has its own time-out.
  std::shared_ptr<Updater> updater(std::chrono::milliseconds idle = 5s) {
    UpdaterOptions o;
    o.feed_url = server.base_url() + "/latest.json";
    o.public_key = signer.public_key_config();
    o.current_version = "0.1.11";
    o.platform = "linux-test";
    o.install_dir = install;
    o.downloads_dir = dir / "downloads";
    o.download_idle = idle;
    o.blocking = pool;
    return std::make_shared<Updater>(std::move(o));
  }

  std::expected<std::optional<FoundUpdate>, std::string> check(std::shared_ptr<Updater> u,
                                                               std::chrono::milliseconds t = 5s) {
    return runtime.run(check_for_update(std::move(u), t));
  }
  // Always asks for 0.2.0, the version serve_signed() puts in the feed.
  std::expected<void, std::string> install_it(std::shared_ptr<Updater> u, Events& events) {
    return runtime.run(install_update(std::move(u), "0.2.0", events.fn()));
  }

  // Nothing but the program's folder is left beside it.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }
};

TEST(Updater, ASignedPackageReplacesTheProgramsFolder) {
  Fixture f;
  const std::string package = make_package(f.dir, "new program");
  f.serve_signed(package, f.signer.sign(package, "timestamp:1 file:pkg.tar.gz"));
  auto updater = f.updater();
  auto found = f.check(updater);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");

  Events events;
  auto installed = f.install_it(updater, events);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "new program");
  EXPECT_TRUE(fs::exists(f.install / "content" / "personas" / "p.json"));
  EXPECT_FALSE(fs::exists(f.install / "old-only.txt"));
  EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});

  // One start with the length, progress adding up to the package, one finish last.
  ASSERT_GE(events.seen.size(), 3u);
  EXPECT_EQ(events.seen.front().kind, UpdateProgress::Kind::started);
  EXPECT_EQ(events.seen.front().content_length, package.size());
  EXPECT_EQ(events.seen.back().kind, UpdateProgress::Kind::finished);
  std::uint64_t sum = 0;
  // Skips the first and the last event, which were checked above.
  for (std::size_t i = 1; i + 1 < events.seen.size(); ++i) {
    EXPECT_EQ(events.seen[i].kind, UpdateProgress::Kind::progress);
    sum += events.seen[i].chunk_length;
  }
  EXPECT_EQ(sum, package.size());
  EXPECT_EQ(
      update_progress_value(events.seen.front()).text(),
      R"({"event":"Started","data":{"contentLength":)" + std::to_string(package.size()) + "}}");

  // The release is installed: installing it again needs a new check.
  auto again = f.install_it(updater, events);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("check for updates first"), std::string::npos);
}

TEST(Updater, APackageThatFailsItsSignatureIsNotApplied) {
  Fixture f;
  const std::string package = make_package(f.dir, "evil program");
  const MinisignSigner stranger;
  const std::string good = f.signer.sign(package);
  // Same key, other bytes: the package was changed after signing.
  const std::string of_other_bytes = f.signer.sign(package + "x");
  // The cases fail at different points: "hello" does not parse, so it stops before the download,
  // while the other two parse and are refused once the package has arrived.
  const std::vector<std::pair<const char*, std::string>> signatures = {
      {"another key", stranger.sign(package)},
      {"other bytes", of_other_bytes},
      {"not a signature", "hello"},
  };
  for (const auto& [what, signature] : signatures) {
    f.serve_signed(package, signature);
    auto updater = f.updater();
    // The check succeeds with each of these signatures, as it does not judge them; that is left to
    // the install.
    ASSERT_TRUE(f.check(updater)) << what;
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().find("signature"), std::string::npos) << what << ": " << r.error();
    EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program") << what;
    EXPECT_TRUE(fs::exists(f.install / "old-only.txt"));
    EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});
    EXPECT_FALSE(fs::exists(f.dir / "downloads")) << what;
  }

  // A signed package that is not a release folder leaves the folder as it was.
  const std::vector<std::pair<std::string, std::string>> not_releases = {
      {make_package(f.dir, "", false), "holds no program kestrelon-desktop"},
      {make_package(f.dir, "new program", true, false), "holds no .kestrelon-release"},
      {"not a tar at all", "cannot unpack the update"},
  };
  for (const auto& [bytes, want] : not_releases) {
    f.serve_signed(bytes, f.signer.sign(bytes));
    auto updater = f.updater();
    ASSERT_TRUE(f.check(updater));
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program");
    // Here the work folder did exist for a while, so this shows that its removal works on the
    // failure paths.
    EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});
  }
}

TEST(Updater, AStalledFeedOrDownloadEndsInTimeWithATimeOut) {
  Fixture f;
  const std::string package = make_package(f.dir, "new program");
  FakeReply stalled;
  stalled.chunked = true;
  // The reply begins a JSON object and then goes silent, so the check waits in the middle of the
  // body and not for the reply's head.
  stalled.chunks = {R"({"version":)"};
  stalled.hang = true;
  f.serve(stalled, FakeReply{});
  auto updater = f.updater(400ms);
  {
    const auto start = std::chrono::steady_clock::now();
    auto r = f.check(updater, 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out after 400 ms"), std::string::npos) << r.error();
    // Far above the 400 ms limit, so a slow machine does not fail the test, but a check that hangs
    // does.
    EXPECT_LT(took, 5s);
  }

  // Half the package, then silence.
  FakeReply half;
  half.chunked = true;
  half.chunks = {package.substr(0, package.size() / 2)};
  half.hang = true;
  // The signature is for the whole package and parses, which leaves the silence as the only reason
  // to fail.
  f.serve(feed_text("0.2.0", f.server.base_url() + "/pkg.tar.gz", f.signer.sign(package)), half);
  ASSERT_TRUE(f.check(updater));
  Events events;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.install_it(updater, events);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out: nothing arrived for 400 ms"), std::string::npos)
      << r.error();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program");
  EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});
}

TEST(Updater, FeedFailuresReadAsThePageMapsThem) {
  Fixture f;
  auto updater = f.updater();
  // Nothing was served yet, so this meets the fixture's 404.
  auto missing = f.check(updater);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404 Not Found"), std::string::npos) << missing.error();

  f.serve(FakeReply::text(500, "oops"), FakeReply{});
  auto broken = f.check(updater);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the update feed answered HTTP 500");

  // Nobody listening.
  UpdaterOptions o = updater->options();
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once
  // instead of timing out.
  o.feed_url = "http://127.0.0.1:1/latest.json";
  auto refused = f.check(std::make_shared<Updater>(std::move(o)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  // An install before any check, or of another version than the one found.
  Events events;
  // The 404 and the 500 above recorded no release in this updater, so the install has nothing to
  // match.
  auto early = f.install_it(updater, events);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("check for updates first"), std::string::npos);
  // The refusal comes before the start event, so the page sees no download begin.
  EXPECT_TRUE(events.seen.empty());
}

TEST(Updater, WhereInstallingIsNotSupportedTheVerifiedPackageIsKept) {
  Fixture f;
  const std::string package = make_package(f.dir, "new program");
  f.serve_signed(package, f.signer.sign(package));
  // Copies the fixture's options and clears only the install folder, which selects the branch that
  // keeps the package.
  UpdaterOptions o = f.updater()->options();
  o.install_dir.clear();
  auto updater = std::make_shared<Updater>(std::move(o));
  ASSERT_TRUE(f.check(updater));
  Events events;
  auto r = f.install_it(updater, events);
  // Saving the package still counts as a failed install; the error text carries the path.
  ASSERT_FALSE(r);
  // The name is built from the version and the platform "linux-test".
  const fs::path kept = f.dir / "downloads" / "kestrelon-0.2.0-linux-test.tar";
  EXPECT_EQ(r.error(),
            "installing updates is not supported for this copy of the program; the verified "
            "package is saved as " +
                kept.string());
  EXPECT_EQ(testing::read_file(kept), package);
  EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program");

  // Only a folder with the marker is replaced: a build tree or a shared system folder is not.
  EXPECT_EQ(updatable_folder(f.install), f.install);
  // The folder is otherwise unchanged, so the marker alone decides.
  fs::remove(f.install / ".kestrelon-release");
  EXPECT_EQ(updatable_folder(f.install), fs::path());
  EXPECT_EQ(updatable_folder(fs::path()), fs::path());
}

}  // namespace
}  // namespace kestrelon
