// Random version 4 UUIDs and random bytes from the operating system.
//
// Thread-safe. fill_random reads the kernel's random source afresh on every call;
// new_uuid takes its bytes from a small per-thread stock of kernel random bytes, as an
// id is made for every moment and activity entry and one system call each costs more
// than the rest of a trigger. A forked child never reuses its parent's stock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestrelon {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters: lower-case hexadecimal in groups of 8-4-4-4-12 joined by hyphens.
  std::string text() const;
  bool operator==(const Uuid&) const = default;
};

// Fills the buffer from the operating system's random source.
void fill_random(std::span<std::uint8_t> out);

// 16 random bytes with the version (4) and variant (10xx) bits set.
Uuid new_uuid();

// new_uuid().text()
std::string uuid_v4_text();

}  // namespace kestrelon
