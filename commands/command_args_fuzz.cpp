// Feeds a command name and arbitrary arguments to every argument reader: the first line
// is the name, the rest the arguments (JSON when it parses, else a string). Each reader
// gives a value or the whole refusal text for that key and command, never a crash; a count
// it accepts is the number given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/content.hpp"
#include "core/settings.hpp"
#include "core/stinger_set.hpp"

namespace {

using kestrelon::commands::Args;

void check(const Args& args, std::string_view key, const auto& read) {
  if (read) return;
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(args.command()) + "`: ";
  if (!read.error().starts_with(prefix) || read.error().size() == prefix.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view name = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  auto parsed = json::parse(rest);
  const Args args(std::string(name), parsed ? std::move(*parsed) : json::Value(rest));

  std::vector<std::string> keys{"seconds", "event", "context", "priority", "settings",
                                "persona", "kind",  "key",     "force",    ""};
  if (args.value().is_object())
    for (const auto& member : args.value().as_object())
      keys.push_back(member.first);
  for (const std::string& key : keys) {
    check(args, key, args.text(key));
    check(args, key, args.text_or_null(key));
    check(args, key, args.boolean(key));
    check(args, key, args.any(key));
    check(args, key, args.key_kind(key));
    check(args, key, args.priority_or_null(key));
    check(args, key, args.record<SessionSettings>(key));
    check(args, key, args.record<Persona>(key));
    check(args, key, args.record<SetKey>(key));
    auto count = args.count(key);
    check(args, key, count);
    if (count && *args.value().find(key) != json::Value(*count)) std::abort();
  }
  return 0;
}
