// What the JSON core's parts share inside core/: the byte order that objects keep their
// keys in (the object builder and the direct parser both sort with it) and the value of a
// hex digit (both parsers read \u escapes). Not for use outside the JSON core.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kestrelon::json::internal {

// Byte order of keys, as std::string's compare() gives it, eight bytes at a time:
// negative, zero or positive.
inline int key_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool key_less(std::string_view a, std::string_view b) {
  return key_compare(a, b) < 0;
}

// Whether the keys of members[0, n) ascend strictly.
inline bool keys_ascending(const Object::Member* members, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (!key_less(members[i - 1].first, members[i].first)) return false;
  }
  return true;
}

// A member's key as sorted: eight of its bytes as a big-endian number (zeros past its
// end), which orders two keys whenever they differ, and only then the whole text.
struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;
};

inline std::uint64_t key_prefix(std::string_view text) {
  std::uint64_t prefix = 0;
  if (text.size() >= 8) {
    std::memcpy(&prefix, text.data(), 8);
    if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
    return prefix;
  }
  for (std::size_t i = 0; i < text.size(); ++i)
    prefix |= std::uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
  return prefix;
}

// Calls take(i) for the keys key_at(0) .. key_at(n - 1) in ascending byte order; of a
// run of equal keys only the last given is taken. The keys are sorted aside (stably), so
// that the caller moves or builds each member once.
template <class KeyAt, class Take>
void in_key_order(std::size_t n, KeyAt key_at, Take take) {
  // Key order, then the order given.
  auto less = [&key_at](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = key_compare(key_at(a.index), key_at(b.index));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  constexpr std::size_t kSmall = 32;
  SortKey small[kSmall];
  std::vector<SortKey> large;
  SortKey* keys = small;
  if (n > kSmall) {
    large.resize(n);
    keys = large.data();
  }
  // The keys of a large object often share a long start (ids, say): its prefixes are
  // taken past what all its keys share.
  std::size_t shared = 0;
  if (n > kSmall) {
    const std::string_view k0 = key_at(0);
    shared = k0.size();
    for (std::size_t i = 1; i < n && shared > 0; ++i) {
      const std::string_view k = key_at(i);
      const std::size_t m = std::min(shared, k.size());
      std::size_t j = 0;
      while (j < m && k[j] == k0[j])
        ++j;
      shared = j;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i)
    keys[i] = SortKey{key_prefix(std::string_view(key_at(i)).substr(shared)), i};
  if (n <= kSmall) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortKey k = keys[i];
      std::size_t j = i;
      for (; j > 0 && less(k, keys[j - 1]); --j)
        keys[j] = keys[j - 1];
      keys[j] = k;
    }
  } else {
    std::sort(keys, keys + n, less);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i + 1].prefix == keys[i].prefix &&
        key_at(keys[i + 1].index) == key_at(keys[i].index)) {
      continue;
    }
    take(keys[i].index);
  }
}

// The value of a hex digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrelon::json::internal
