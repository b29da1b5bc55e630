#include "core/uuid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kestrelon {
namespace {

TEST(Uuid, TextFormAndVersionBits) {
  Uuid fixed;
  for (std::size_t i = 0; i < 16; ++i)
    fixed.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(fixed.text(), "00112233-4455-6677-8899-aabbccddeeff");

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto text = uuid_v4_text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    for (std::size_t c = 0; c < text.size(); ++c) {
      if (c == 8 || c == 13 || c == 18 || c == 23) {
        EXPECT_EQ(text[c], '-');
      } else {
        EXPECT_TRUE((text[c] >= '0' && text[c] <= '9') || (text[c] >= 'a' && text[c] <= 'f'));
      }
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ThreadsAndForkedChildrenNeverRepeatAnId) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 100; ++i)
        list.push_back(uuid_v4_text());
    });
  for (auto& t : threads)
    t.join();
  std::set<std::string> seen;
  for (const auto& list : made)
    seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), 400u);

  // The child inherits this thread's stock of random bytes; it must not use it.
  (void)uuid_v4_text();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string id = uuid_v4_text();
    const ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), uuid_v4_text());
}

}  // namespace
}  // namespace kestrelon
