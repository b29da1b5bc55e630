/*
 * Drives the updater end to end against a feed and a package served on loopback, with a real
 * program folder in a temporary folder. A typical test packs a release with tar, signs it, serves
 * it through Fixture, checks the feed and then installs with the same Updater, since the found
 * update is kept between these two calls. After a refusal the tests compare the error text and
 * look at the folder on disk, so that a half-done replacement would show. Separate tests cover the
 * rule for signed comments, the choice of an updatable folder and the removal of a work folder.
 */
#include "shell/updates/updater.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/json_written.hpp"
#include "shell/updates/update_feed_test_support.hpp"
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

// Empty means success, so callers compare the result with "". A child that could not be run gives
// its own error; one that ran and failed gives its exit status followed by what it wrote to
// stderr.
std::string run_tar(const std::vector<std::string>& args) {
  ChildProgram p;
  p.program = "tar";
  p.args = args;
  p.limit = std::chrono::seconds(20);
  auto r = run_child(p);
  if (!r) return r.error();
  return r->success() ? "" : exit_status_text(*r) + " " + r->err;
}

// The trusted comment that a release's signature carries.
constexpr std::string_view kReleaseComment = "timestamp:1 version:0.2.0 platform:linux-test";

// A package as a release is made: the program's folder in a compressed tar; `shape` adds
// to the folder or changes it before it is packed.
std::string make_package(const testing::TempDir& dir, std::string_view program_text,
                         bool with_program = true, bool with_marker = true,
                         const std::function<void(const fs::path&)>& shape = {}) {
  // The same source folder serves each call and is deleted first, so links or files that one
  // `shape` added cannot slip into the next package.
  const fs::path src = dir / "release";
  fs::remove_all(src);
  if (with_program) {
    testing::write_file(src / "kestrelon-desktop", program_text);
    // The program needs its execute bit before packing, because tar records the mode of each file.
    fs::permissions(src / "kestrelon-desktop", fs::perms::owner_all);
  }
  if (with_marker) testing::write_file(src / ".kestrelon-release", "0.2.0\n");
  testing::write_file(src / "content" / "personas" / "p.json", "{}");
  // Runs after the standard files are written, so a shape can rename, remove or replace the
  // program and the marker as well as add entries.
  if (shape) shape(src);
  const fs::path out = dir / "package.tar.gz";
  const std::string err =
      run_tar({"--create", "--gzip", "--file", out.string(), "--directory", src.string(), "."});
  EXPECT_EQ(err, "");
  // The bytes are returned rather than the path because the next call overwrites package.tar.gz; a
  // test can therefore hold several packages at once.
  return testing::read_file(out);
}

// Records the progress of an install in order of arrival. The callback holds a pointer to this
// object, so an Events must outlive the install it is handed to. The lock covers the appending;
// tests read `seen` without it, and so do that after the install has returned.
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
  testing::TempDir dir{"kestrelon-updater"};
  MinisignSigner signer;
  FakeServer server;
  testing::Runtime runtime;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
  fs::path install = dir / "opt" / "kestrelon";

  // What the routes answer; set by the test between requests.
  std::mutex mutex;
  // While this is unset the feed route answers 404, which is how a test gets a missing feed
  // without serving anything.
  std::optional<FakeReply> feed_reply;
  FakeReply package_reply;

  // Lays out the old release, version 0.1.11 with its marker, and registers both routes. The
  // handlers capture `this`, which stays valid because the mutex member makes a Fixture impossible
  // to copy or move. They read the replies at request time, so a later serve() changes the answers
  // without new routes.
  Fixture() {
    testing::write_file(install / "kestrelon-desktop", "old program");
    // This file is in no package, so its presence afterwards tells a kept folder from a replaced
    // one.
    testing::write_file(install / "old-only.txt", "old");
    testing::write_file(install / ".kestrelon-release", "0.1.11\n");
    server.on_http("GET", "/latest.json", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return feed_reply.value_or(FakeReply::text(404, "Not Found", "text/plain"));
    });
    server.on_http("GET", "/pkg.tar.gz", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return package_reply;
    });
  }

  // The one overload that takes the lock; the other serve functions end up here. Both replies
  // change under a single lock, so a request never sees the new feed with the old package.
  void serve(std::optional<FakeReply> feed, FakeReply package) {
    std::lock_guard lock(mutex);
    feed_reply = std::move(feed);
    package_reply = std::move(package);
  }
  void serve(std::string feed, FakeReply package) {
    // The explicit optional picks the overload above; passing the text on as it is would call this
    // function again.
    serve(std::optional<FakeReply>(FakeReply::text(200, std::move(feed))), std::move(package));
  }
  void serve_release(const std::string& package) {
    // The signature is made over exactly the bytes that are served, with a comment naming 0.2.0
    // and linux-test, the version in the feed and the platform in the updater's options.
    serve_signed(package, signer.sign(package, kReleaseComment));
  }
  void serve_signed(const std::string& package, const std::string& signature) {
    serve(feed_text("0.2.0", server.base_url() + "/pkg.tar.gz", signature),
          FakeReply::text(200, package, "application/gzip"));
  }

  // Makes a new Updater each time, one that has found nothing yet. `idle` bounds the silence
  // during a download, while the time limit of a feed check is passed to check() instead. The
  // unpacking cap defaults to 64 MiB, far above the small packages most tests make.
  std::shared_ptr<Updater> updater(std::chrono::milliseconds idle = 5s,
                                   std::uint64_t max_unpacked = 64 * 1024 * 1024) {
    UpdaterOptions o;
    o.feed_url = server.base_url() + "/latest.json";
    o.public_key = signer.public_key_config();
    o.current_version = "0.1.11";
    o.platform = "linux-test";
    o.install_dir = install;
    o.downloads_dir = dir / "downloads";
    o.download_idle = idle;
    o.max_unpacked_bytes = max_unpacked;
    o.blocking = pool;
    return std::make_shared<Updater>(std::move(o));
  }

  std::expected<std::optional<FoundUpdate>, std::string> check(std::shared_ptr<Updater> u,
                                                               std::chrono::milliseconds t = 5s) {
    return runtime.run(check_for_update(std::move(u), t));
  }
  std::expected<void, std::string> install_it(std::shared_ptr<Updater> u, Events& events) {
    // Asks for 0.2.0 whatever the feed said, so a successful check() on the same updater has to
    // come first.
    return runtime.run(install_update(std::move(u), "0.2.0", events.fn()));
  }

  // A refused package leaves the old release as it was, and nothing beside it.
  void expect_old_release(const std::string& what) const {
    EXPECT_EQ(testing::read_file(install / "kestrelon-desktop"), "old program") << what;
    EXPECT_TRUE(fs::exists(install / "old-only.txt")) << what;
    // The listing is of the parent folder, where the updater does its work; a leftover work folder
    // or download would appear as a second name.
    EXPECT_EQ(beside(), std::vector<std::string>{"kestrelon"}) << what;
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server.requests())
      n += r.path() == "/pkg.tar.gz" ? 1 : 0;
    return n;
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
  // A set-id program (which tar run as root would keep) and links that stay inside.
  const std::string package =
      make_package(f.dir, "new program", true, true, [](const fs::path& src) {
        // Added to the owner's bits already set, so the program stays executable and the check
        // further down shows that just the set-id bits are dropped.
        fs::permissions(src / "kestrelon-desktop", fs::perms::set_uid | fs::perms::set_gid,
                        std::filesystem::perm_options::add);
        testing::write_file(src / "lib" / "libx.so.1", "lib");
        fs::create_symlink("libx.so.1", src / "lib" / "libx.so");
        fs::create_symlink("../kestrelon-desktop", src / "lib" / "program");
        // Holds ".." yet stays inside: from the top into lib, back to the top, then into content.
        // Refusing a link merely for containing ".." would fail here.
        fs::create_symlink("lib/../content", src / "content-link");
        // A target that does not exist is no ground for refusal, as long as the path would lie
        // within the folder.
        fs::create_symlink("not-there-yet", src / "dangling");
      });
  f.serve_release(package);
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
  // Shows that the folder is replaced as a whole; unpacking over the old one would have left this
  // file behind.
  EXPECT_FALSE(fs::exists(f.install / "old-only.txt"));
  EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});
  const fs::perms mode = fs::status(f.install / "kestrelon-desktop").permissions();
  EXPECT_EQ(mode & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
  EXPECT_EQ(testing::read_file(f.install / "lib" / "program"), "new program");
  EXPECT_EQ(fs::read_symlink(f.install / "lib" / "libx.so"), "libx.so.1");

  // One start with the length, progress adding up to the package, one finish last.
  ASSERT_GE(events.seen.size(), 3u);
  EXPECT_EQ(events.seen.front().kind, UpdateProgress::Kind::started);
  EXPECT_EQ(events.seen.front().content_length, package.size());
  EXPECT_EQ(events.seen.back().kind, UpdateProgress::Kind::finished);
  std::uint64_t sum = 0;
  // Skips the first and last events, checked above. With five events, i runs over 1, 2 and 3.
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
  // Has a key pair of its own, so its signature is well formed but does not belong to the public
  // key in the updater's options.
  const MinisignSigner stranger;
  // Same key, other bytes: the package was changed after signing.
  const std::string of_other_bytes = f.signer.sign(package + "x", kReleaseComment);
  const std::vector<std::pair<const char*, std::string>> signatures = {
      {"another key", stranger.sign(package, kReleaseComment)},
      {"other bytes", of_other_bytes},
      {"not a signature", "hello"},
  };
  for (const auto& [what, signature] : signatures) {
    f.serve_signed(package, signature);
    auto updater = f.updater();
    // The check succeeds even with "hello" as the signature: finding an update does not judge the
    // signature, installing does.
    ASSERT_TRUE(f.check(updater)) << what;
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().find("signature"), std::string::npos) << what << ": " << r.error();
    f.expect_old_release(what);
    // The downloads folder is for packages that passed verification, so a failed signature must
    // not even create it.
    EXPECT_FALSE(fs::exists(f.dir / "downloads")) << what;
  }

  // A signed package that is not a release folder leaves the folder as it was.
  const std::vector<std::pair<std::string, std::string>> not_releases = {
      {make_package(f.dir, "", false), "holds no program kestrelon-desktop"},
      {make_package(f.dir, "new program", true, false), "holds no .kestrelon-release"},
      {"not a tar at all", "cannot unpack the update"},
  };
  // These bytes are correctly signed, so the refusal comes from what the package holds. The list's
  // entries are evaluated in order, which lets each make_package call reuse the same source
  // folder.
  for (const auto& [bytes, want] : not_releases) {
    f.serve_release(bytes);
    auto updater = f.updater();
    ASSERT_TRUE(f.check(updater));
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    f.expect_old_release(want);
  }
}

TEST(Updater, TheSignaturesTrustedCommentMustNameTheFeedsRelease) {
  Fixture f;
  const std::string package = make_package(f.dir, "old but signed");
  // The release's own signature, then ones that name another release or none; each is
  // refused before the package is fetched.
  const std::vector<std::pair<std::string, std::string>> comments = {
      {"timestamp:1 version:0.1.12 platform:linux-test", "is of version 0.1.12"},
      {"version:0.2.0 platform:linux-aarch64", "is for linux-aarch64, not for linux-test"},
      {"timestamp:1 file:pkg.tar.gz", "does not name its release"},
      {"version:0.2.0", "must hold version:0.2.0 and platform:linux-test"},
  };
  // The signature fits the package bytes in all four cases and only the trusted comment differs.
  // This keeps an older release, properly signed as 0.1.12, from being offered under a feed entry
  // that says 0.2.0.
  for (const auto& [comment, want] : comments) {
    f.serve_signed(package, f.signer.sign(package, comment));
    auto updater = f.updater();
    ASSERT_TRUE(f.check(updater));
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r) << comment;
    EXPECT_NE(r.error().find(want), std::string::npos) << comment << ": " << r.error();
    EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
    // Not even a start event may be sent, as the refusal comes before the download begins.
    EXPECT_TRUE(events.seen.empty()) << comment;
    f.expect_old_release(comment);
  }
  // Counted over the whole loop, since the server's record of requests is not reset between cases.
  EXPECT_EQ(f.package_requests(), 0u);

  // The comment's words in any order among others, split by blanks or tabs; the version
  // and the system name must be the feed's exactly.
  const std::vector<std::tuple<std::string, bool>> forms = {
      {"version:0.2.0 platform:linux-test", true},
      {"platform:linux-test\tversion:0.2.0\ttimestamp:1\tfile:k.tar.gz", true},
      {"  version:0.2.0   platform:linux-test  ", true},
      {"version:0.2.0.1 platform:linux-test", false},
      {"version:v0.2.0 platform:linux-test", false},
      {"version:0.2.0 platform:linux-test version:0.1.0", false},
      {"version:0.2.0 platform:linux-test platform:linux-test", false},
      {"version: 0.2.0 platform:linux-test", false},
      {"", false},
  };
  for (const auto& [comment, holds] : forms)
    EXPECT_EQ(check_signed_release(comment, "0.2.0", "linux-test").has_value(), holds) << comment;
}

TEST(Updater, APackageWithAnythingButFilesFoldersAndLinksWithinIsRefused) {
  Fixture f;
  using Shape = std::function<void(const fs::path&)>;
  // Captures the strings by value because the returned shape runs later, inside make_package, when
  // the arguments of this call are gone.
  const auto link = [](std::string target, std::string name) -> Shape {
    return [target, name](const fs::path& src) {
      fs::create_directories((src / name).parent_path());
      fs::create_symlink(target, src / name);
    };
  };
  struct Case {
    std::string what;
    Shape shape;
    std::string want;
  };
  // Each `want` is a part of the expected error, mostly with the path of the offending entry. For
  // "../../outside" placed in content, the first ".." reaches the top of the package and the
  // second leaves it.
  std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& src) { ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0); },
       "holds a FIFO: pipe"},
      {"an absolute link", link("/etc/passwd", "content/passwd"),
       "holds a link that does not stay inside it: content/passwd"},
      {"a link up and out", link("../../outside", "content/out"),
       "does not stay inside it: content/out"},
      // Each link stays inside on its own; followed, "up/.." is above the folder.
      {"a link through a link to the top",
       [](const fs::path& src) {
         // Read as plain text, "content/up/.." comes out as content, which is inside. Followed on
         // disk, content/up is the top folder and its ".." lies above it, so the check has to
         // resolve links on the way instead of shortening the path.
         fs::create_symlink("..", src / "content" / "up");
         fs::create_symlink("content/up/..", src / "escape");
       },
       "does not stay inside it: escape"},
      {"links that go round",
       [](const fs::path& src) {
         // Following a leads to b and back to a without end, so resolving must give up and refuse.
         // The expected text names no entry, which leaves open which of the two is reported.
         fs::create_symlink("b", src / "a");
         fs::create_symlink("a", src / "b");
       },
       "does not stay inside it: "},
      {"a marker that is a link",
       [](const fs::path& src) {
         // The link leads to a regular file with the right text inside the package, so what is
         // refused is the link itself, not a missing or wrong marker.
         fs::remove(src / ".kestrelon-release");
         testing::write_file(src / "marker", "0.2.0\n");
         fs::create_symlink("marker", src / ".kestrelon-release");
       },
       "holds no .kestrelon-release"},
      {"a program that is a link",
       [](const fs::path& src) {
         fs::rename(src / "kestrelon-desktop", src / "real-program");
         fs::create_symlink("real-program", src / "kestrelon-desktop");
       },
       "holds no program kestrelon-desktop"},
  };
  // Making a device node needs root's power, so this case joins the list just when the tests run
  // as root.
  if (::geteuid() == 0) {
    cases.push_back({"a device node",
                     [](const fs::path& src) {
                       // A failed ASSERT returns from this lambda alone, not from the test. The
                       // package would then be packed without the node, and the missing refusal
                       // would fail the case below.
                       ASSERT_EQ(::mknod((src / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)),
                                 0);
                     },
                     "holds a device: null"});
  }
  // One fixture serves all cases: a refusal leaves the old release untouched, which
  // expect_old_release confirms, so the next case starts from the same state.
  for (const Case& c : cases) {
    const std::string package = make_package(f.dir, "new program", true, true, c.shape);
    f.serve_release(package);
    auto updater = f.updater();
    ASSERT_TRUE(f.check(updater)) << c.what;
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.what << ": " << r.error();
    f.expect_old_release(c.what);
  }
}

TEST(Updater, APackageThatUnpacksPastTheCapIsRefused) {
  Fixture f;
  // About 1 KiB packed: 4 MiB of zeros, or a thousand empty files.
  const std::string zeros = make_package(f.dir, "new program", true, true, [](const fs::path& src) {
    // 4,194,304 bytes of content, four times the cap of 1,048,576 used below, though the packed
    // size is tiny. The size of the download therefore cannot stand in for this limit.
    testing::write_file(src / "content" / "zeros.bin", std::string(4 * 1024 * 1024, '\0'));
  });
  const std::string many = make_package(f.dir, "new program", true, true, [](const fs::path& src) {
    // Empty files add no content, but tar spends a 512-byte header on each: 4000 × 512 = 2,048,000
    // bytes, already past the cap. Adding up file sizes alone would miss this.
    for (int i = 0; i < 4000; ++i)
      testing::write_file(src / "content" / ("e" + std::to_string(i)), "");
  });
  for (const std::string* package : {&zeros, &many}) {
    f.serve_release(*package);
    auto updater = f.updater(5s, 1024 * 1024);
    ASSERT_TRUE(f.check(updater));
    Events events;
    auto r = f.install_it(updater, events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package unpacks to more than 1048576 bytes");
    f.expect_old_release(r.error());
  }
  // Under a cap that holds it, the same package installs.
  f.serve_release(zeros);
  // 8 MiB leaves room for the 4 MiB file, its headers and the other entries, showing that the
  // refusal above came from the cap and not from the file.
  auto updater = f.updater(5s, 8 * 1024 * 1024);
  ASSERT_TRUE(f.check(updater));
  Events events;
  auto r = f.install_it(updater, events);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(f.install / "content" / "zeros.bin"), 4u * 1024 * 1024);
}

TEST(Updater, AStalledFeedOrDownloadEndsInTimeWithATimeOut) {
  Fixture f;
  // A program of 3 MiB that does not compress.
  std::string program(3 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (char& c : program) {
    // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps at 32 bits by
    // design, and the top byte is taken because the low bits of such a generator repeat after
    // short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string package = make_package(f.dir, program);
  FakeReply stalled;
  stalled.chunked = true;
  stalled.chunks = {R"({"version":)"};
  // The reply starts and then stops in the middle of the JSON, so a time limit that covered just
  // connecting or the headers would not end this check.
  stalled.hang = true;
  f.serve(stalled, FakeReply{});
  // This 400 ms is the idle limit for the download; the feed check below is given its own 400 ms.
  auto updater = f.updater(400ms);
  {
    const auto start = std::chrono::steady_clock::now();
    auto r = f.check(updater, 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out after 400 ms"), std::string::npos) << r.error();
    // Deliberately loose, so that a slow machine does not fail the test while a hang still does.
    EXPECT_LT(took, 5s);
  }

  // Half the package, then silence.
  FakeReply half;
  half.chunked = true;
  half.chunks = {package.substr(0, package.size() / 2)};
  half.hang = true;
  f.serve(feed_text("0.2.0", f.server.base_url() + "/pkg.tar.gz",
                    f.signer.sign(package, kReleaseComment)),
          half);
  ASSERT_TRUE(f.check(updater));
  // The download goes to a file beside the program's folder as it arrives: while the
  // server is silent, what came is already written there.
  std::atomic<std::uintmax_t> written{0};
  std::atomic<bool> done{false};
  // Has to look while the install is running, because the partial file is removed once the
  // download fails. With a look about every 20 ms it gets many chances within the 400 ms of
  // silence.
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(f.install.parent_path(), ec)) {
        if (e.path().string().find(".update-") == std::string::npos) continue;
        // Keeps the largest size seen, so the result survives the file's removal. This thread
        // alone writes `written`, so reading it and then storing the maximum loses no update.
        if (e.is_regular_file(ec)) written = std::max<std::uintmax_t>(written, e.file_size(ec));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  Events events;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.install_it(updater, events);
  const auto took = std::chrono::steady_clock::now() - start;
  // The watcher is stopped and joined before any ASSERT that could return early; destroying a
  // thread that is still joinable ends the whole program.
  done = true;
  watcher.join();
  // The program does not compress, so half the package is about 1.5 MiB. Asking for 1 MiB leaves
  // room for bytes still in buffers, yet fails if the download were held in memory until its end.
  EXPECT_GE(written.load(), 1024u * 1024) << "of " << package.size() / 2 << " bytes sent";
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out: nothing arrived for 400 ms"), std::string::npos)
      << r.error();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program");
  EXPECT_EQ(f.beside(), std::vector<std::string>{"kestrelon"});
}

TEST(Updater, FeedFailuresReadAsThePageMapsThem) {
  Fixture f;
  // Nothing has been served yet, so the feed route gives its default 404.
  auto updater = f.updater();
  auto missing = f.check(updater);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404 Not Found"), std::string::npos) << missing.error();

  f.serve(FakeReply::text(500, "oops"), FakeReply{});
  auto broken = f.check(updater);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the update feed answered HTTP 500");

  // Nobody listening.
  UpdaterOptions o = updater->options();
  // The port is expected to have no listener, so connecting is refused at once rather than timing
  // out.
  o.feed_url = "http://127.0.0.1:1/latest.json";
  auto refused = f.check(std::make_shared<Updater>(std::move(o)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  // An install before any check, or of another version than the one found.
  Events events;
  // Both checks on this updater failed, so it holds no found update; a failed check must not leave
  // anything that could be installed.
  auto early = f.install_it(updater, events);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("check for updates first"), std::string::npos);
  EXPECT_TRUE(events.seen.empty());
}

TEST(Updater, WhereInstallingIsNotSupportedTheVerifiedPackageIsKept) {
  Fixture f;
  const std::string package = make_package(f.dir, "new program");
  f.serve_release(package);
  UpdaterOptions o = f.updater()->options();
  // An empty install folder is how the options say that this copy cannot be replaced. The
  // fixture's other options are kept, so the feed, key and platform still match.
  o.install_dir.clear();
  auto updater = std::make_shared<Updater>(std::move(o));
  ASSERT_TRUE(f.check(updater));
  Events events;
  auto r = f.install_it(updater, events);
  // Saving the package still counts as a failed install: the result is an error, whose text tells
  // the user where the file is.
  ASSERT_FALSE(r);
  const fs::path kept = f.dir / "downloads" / "kestrelon-0.2.0-linux-test.tar";
  EXPECT_EQ(r.error(),
            "installing updates is not supported for this copy of the program; the verified "
            "package is saved as " +
                kept.string());
  // The saved file holds the served bytes unchanged, still packed, so the signature remains valid
  // for it.
  EXPECT_EQ(testing::read_file(kept), package);
  EXPECT_EQ(testing::read_file(f.install / "kestrelon-desktop"), "old program");
  std::vector<std::string> in_downloads;
  for (const auto& e : fs::directory_iterator(f.dir / "downloads"))
    in_downloads.push_back(e.path().filename().string());
  // The exact list shows that no partial or temporary file stays next to the saved package.
  EXPECT_EQ(in_downloads, std::vector<std::string>{kept.filename().string()});

  // Only a folder with the marker is replaced: a build tree or a shared system folder is not.
  EXPECT_EQ(updatable_folder(f.install), f.install);
  // A marker that is a link does not count.
  fs::rename(f.install / ".kestrelon-release", f.install / "marker");
  // The link's target has the proper text, so accepting it would mean that the marker had been
  // followed rather than examined itself.
  fs::create_symlink("marker", f.install / ".kestrelon-release");
  EXPECT_EQ(updatable_folder(f.install), fs::path());
  // Removes the link and not its target, which gives the case of no marker at all. An empty path
  // is the answer for "not updatable", and also what an empty path gives back.
  fs::remove(f.install / ".kestrelon-release");
  EXPECT_EQ(updatable_folder(f.install), fs::path());
  EXPECT_EQ(updatable_folder(fs::path()), fs::path());
}

// An old release with read-only folders, as a package may bring them, leaves nothing of
// the work folder behind. Removed in a child without the power to ignore folder modes,
// which root has and a user does not.
TEST(Updater, AWorkFolderWithReadOnlyFoldersIsRemovedWhole) {
  testing::TempDir dir;
  const fs::path work = dir / ".kestrelon-update-test";
  testing::write_file(work / "new" / "content" / "personas" / "p.json", "{}");
  testing::write_file(work / "new" / "kestrelon-desktop", "old program");
  fs::create_directories(work / "new" / "empty");
  fs::create_symlink("content", work / "new" / "link");
  // Comes after all entries are made, since nothing can be added to a folder without write
  // permission. Removing an entry needs write and search permission on the folder holding it, so
  // the removal has to restore modes on its way down.
  for (const char* folder : {"new/content/personas", "new/content", "new/empty", "new"})
    fs::permissions(work / folder, fs::perms::owner_read | fs::perms::owner_exec);
  // With no permissions at all this folder cannot even be listed, a harder case than the read-only
  // ones. Its owner may still change its mode.
  fs::permissions(work / "new" / "empty", fs::perms::none);

  // The capabilities are given up in a child so that the test process keeps its own for the tests
  // that follow and for cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface describes 64 capabilities in two 32-bit parts, so the kernel
    // reads and writes two entries; a single one would be overrun.
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
    // Both capabilities have numbers below 32 and so lie in the first part. Clearing the effective
    // bits is enough for file access to obey the modes, and for an ordinary user they are normally
    // clear already.
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
    // The child leaves through _exit, here and on the failures above. A normal return would run
    // the destructor of its copy of `dir` and delete the folder the parent is about to look at.
    remove_work_folder(work);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, for instance after an uncaught exception. The exit code
  // below is 2 if the capabilities could not be changed, which keeps a failed set-up apart from a
  // failed removal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
}

}  // namespace
}  // namespace kestrelon
