/*
 * Fills the tables in two passes: the first parses each binding and files it under its
 * combination's id, the second gives each parsed combination a key entry or puts it on the
 * unsupported list.
 */
#include "hotkeyd/key_tables.hpp"

namespace kestrelon {

KeyTables build_key_tables(const Bindings& bindings, const StatusSink& status) {
  KeyTables out;
  std::vector<KeyCombination> parsed;
  for (const Binding& b : bindings.bindings) {
    auto combination = parse_key_combination(b.keys);
    if (!combination) {
      status(ErrorLine{"bad hotkey '" + b.keys + "': " + combination.error()});
      continue;
    }
    out.bindings.insert_or_assign(combination->id(), b);
    parsed.push_back(*combination);
  }
  for (const KeyCombination& c : parsed) {
    if (auto vk = c.virtual_key()) {
      out.keys.put(*vk, c.modifiers, c.id());
    } else {
      out.unsupported.push_back(c);
    }
  }
  return out;
}

void drop_unsupported(KeyTables& tables, const StatusSink& status) {
  for (const KeyCombination& c : tables.unsupported) {
    auto it = tables.bindings.find(c.id());
    // Two bindings on one unsupported combination are listed twice but share one table entry, so
    // the second finds nothing and adds no error line.
    if (it == tables.bindings.end()) continue;
    status(ErrorLine{"unsupported key in '" + it->second.keys + "'"});
    tables.bindings.erase(it);
  }
  tables.unsupported.clear();
}

}  // namespace kestrelon
