/*
 * Makes random version 4 UUIDs and their text form. new_uuid draws 16 bytes from a 256-byte stock
 * kept per thread, so one refill through fill_random serves 16 ids. A fork counter makes a child
 * drop the stock it inherited.
 */
#include "core/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace kestrelon {

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May give fewer bytes than asked, so the loop goes on from `done`. An interrupted call is
    // retried; another error leaves the rest to the random device.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == out.size()) return;
  // Kernels without getrandom: the random device reads /dev/urandom.
  std::random_device device;
  for (; done < out.size(); ++done)
    out[done] = static_cast<std::uint8_t>(device());
}

namespace {

// Bumped in a forked child, whose copied stocks must not hand out its parent's ids.
std::atomic<unsigned> fork_generation{0};

void take_random(std::span<std::uint8_t> out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  struct Stock {
    std::array<std::uint8_t, 256> bytes{};
    // Starts as used up, so the first draw fills the stock.
    std::size_t used = 256;
    unsigned generation = 0;
  };
  thread_local Stock stock;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  // After a fork the counter differs from the copied one, and the stock counts as empty.
  if (stock.generation != generation) {
    stock.used = stock.bytes.size();
    stock.generation = generation;
  }
  if (out.size() > stock.bytes.size()) {
    fill_random(out);
    return;
  }
  // A remainder too short for the request is dropped, not joined to new bytes.
  if (stock.bytes.size() - stock.used < out.size()) {
    fill_random(stock.bytes);
    stock.used = 0;
  }
  std::memcpy(out.data(), stock.bytes.data() + stock.used, out.size());
  // Handed-out bytes do not stay behind in memory.
  std::memset(stock.bytes.data() + stock.used, 0, out.size());
  stock.used += out.size();
}

}  // namespace

Uuid new_uuid() {
  Uuid id;
  take_random(id.bytes);
  // The high half becomes version 4, and byte 8 gets the variant bits 10: FF turns into 4F here
  // and BF there.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string uuid_v4_text() {
  return new_uuid().text();
}

}  // namespace kestrelon
