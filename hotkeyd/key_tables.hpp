// The tables the daemon builds from the bindings file: the BindingTable (which binding a
// combination fires, read by the poster) and the KeyTable (which combination a key press
// with the held modifiers is, read by the keyboard hook).
//
// Plain values; built once at start-up on the main thread and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "hotkeyd/status_line.hpp"

namespace kestrelon {

using BindingTable = std::unordered_map<BindingId, Binding>;

// (virtual-key code, modifier mask) to the combination bound on it.
class KeyTable {
 public:
  void put(std::uint32_t vk, std::uint8_t mask, BindingId id) { map_[key(vk, mask)] = id; }
  const BindingId* find(std::uint32_t vk, std::uint8_t mask) const {
    auto it = map_.find(key(vk, mask));
    return it == map_.end() ? nullptr : &it->second;
  }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

 private:
  static std::uint64_t key(std::uint32_t vk, std::uint8_t mask) {
    return static_cast<std::uint64_t>(vk) << 8 | mask;
  }
  std::unordered_map<std::uint64_t, BindingId> map_;
};

struct KeyTables {
  BindingTable bindings;
  KeyTable keys;
  // Parsed combinations whose key the hook cannot watch, in file order, duplicates kept.
  std::vector<KeyCombination> unsupported;
};

using StatusSink = std::function<void(const StatusLine&)>;

// Parses every binding's combination; a binding whose text does not parse is dropped with
// an error line ("bad hotkey '{keys}': {why}"). A later binding on the same combination
// replaces an earlier one.
KeyTables build_key_tables(const Bindings& bindings, const StatusSink& status);

// Removes the unsupported combinations from the binding table, one error line for each
// binding removed ("unsupported key in '{keys}'").
void drop_unsupported(KeyTables& tables, const StatusSink& status);

}  // namespace kestrelon
