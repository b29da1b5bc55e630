// Parses and walks the same documents with our JSON core and with nlohmann::json, in one
// run, and prints the ratio of our time to theirs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "testing/settings_sample.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Generates JSON texts of a wanted size, parses each one, and folds the parsed tree into a
// checksum, timing the whole. Two walk overloads give equal weights to equal kinds of value, so
// both libraries do comparable work after parsing. main wraps parse and walk in a closure per
// library, best_of times the closure, and the results build up in one sink that is printed at the
// end. The settings text and the activity array feed the ratio; the number array and the game
// state feed only our throughput. The generators test the size before adding an element, so a text
// ends slightly above the size asked for.
std::string activity_array(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ",";
    out += R"({"id":"6f1c2a9e-3b7d-4c1e-9a55-)" + std::to_string(100000000000 + i) +
           R"(","at_ms":)" + std::to_string(1765800000000LL + i * 37) +
           R"(,"kind":"line","message":"[chuckles] Another flawless rotation \u2014 straight )"
           R"(into the storm. Bold.","persona_id":"naturalist","event":"kill","ttft_ms":)" +
           std::to_string(180 + i % 50) + R"(,"ttfa_ms":)" + std::to_string(420 + i % 90) +
           R"(,"total_ms":)" + std::to_string(2100 + i % 700) + R"(,"cost":0.00125})";
  }
  return out + "]";
}

// A large array of numbers as a game or a script might post: integers and fractions.
std::string number_array(std::size_t bytes) {
  std::string out = "[";
  for (long i = 0; out.size() < bytes; ++i) {
    if (i) out += ",";
    // Every third element is an integer and the others have a decimal point: i = 1, 2, 3 give
    // 1.31, 2.62 and 23757.
    out += i % 3 == 0 ? std::to_string(i * 7919 % 1000003)
                      : std::to_string(i % 1000) + "." + std::to_string(i * 31 % 100000);
  }
  return out + "]";
}

// A game-state document of the size a post may have: nested objects of short strings,
// numbers and booleans, one per player.
std::string game_state(std::size_t bytes) {
  std::string out =
      R"({"provider":{"name":"Counter-Strike: Global Offensive","appid":730,"version":14000,)"
      R"("steamid":"76561197960265728","timestamp":1765800000},"map":{"mode":"competitive",)"
      R"("name":"de_dust2","phase":"live","round":12,"team_ct":{"score":7},"team_t":{"score":4}},)"
      R"("auth":{"token":"0123456789abcdef0123456789abcdef"},"allplayers":{)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ",";
    // The number in the key rises with i, so no two players share a key. Player 0 gets
    // 76561197960265728, the same digits as the provider's steamid.
    out += R"("7656119796026)" + std::to_string(5728 + i) + R"(":{"name":"player )" +
           std::to_string(i) + R"(","team":")" + (i % 2 ? "CT" : "T") + R"(","state":{"health":)" +
           std::to_string(i % 101) +
           R"(,"armor":100,"helmet":true,"flashed":0,"burning":0,"money":)" +
           std::to_string(800 + i * 50 % 16000) +
           R"(,"round_kills":1,"equip_value":4750},"match_stats":{"kills":)" +
           std::to_string(i % 30) + R"(,"assists":2,"deaths":)" + std::to_string(i % 20) +
           R"(,"mvps":1,"score":31},"position":"-1207.43, 634.02, 91.88"})";
  }
  return out + "}}";
}

// Walks every value and folds it into a number so that nothing is optimised away.
std::size_t walk(const kestrelon::json::Value& v) {
  using kestrelon::json::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return 1;
    case Kind::Bool:
      return v.as_bool() ? 2 : 3;
    case Kind::UInt:
      return static_cast<std::size_t>(v.as_uint() & 7);
    case Kind::Int:
      // Masking keeps the low three bits, so a negative number also gives 0 to 7: -1 gives 7.
      return static_cast<std::size_t>(v.as_int() & 7);
    case Kind::Float:
      return v.as_float() > 0 ? 5 : 6;
    case Kind::String:
      return v.as_string().size();
    case Kind::Array: {
      std::size_t n = 0;
      for (const auto& e : v.as_array())
        n += walk(e);
      return n;
    }
    case Kind::Object: {
      std::size_t n = 0;
      // Key lengths count too, so that the keys are read as well as the values.
      for (const auto& m : v.as_object())
        n += m.first.size() + walk(m.second);
      return n;
    }
  }
  return 0;
}

// Mirrors the walk above, kind by kind; a weight changed in one must be changed in the other, or
// the ratio compares unequal work. Object members are summed, so the order in which a library
// keeps them does not matter.
std::size_t walk(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return 1;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? 2 : 3;
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<std::size_t>(v.get<std::uint64_t>() & 7);
    case nlohmann::json::value_t::number_integer:
      return static_cast<std::size_t>(v.get<std::int64_t>() & 7);
    case nlohmann::json::value_t::number_float:
      return v.get<double>() > 0 ? 5 : 6;
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::array: {
      std::size_t n = 0;
      for (const auto& e : v)
        n += walk(e);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = 0;
      for (auto it = v.begin(); it != v.end(); ++it)
        n += it.key().size() + walk(it.value());
      return n;
    }
    default:
      return 0;
  }
}

// Best of several rounds, in seconds per call.
double best_of(int rounds, int calls, const std::function<std::size_t()>& f, std::size_t* sink) {
  // Larger than any real timing, so the first round always replaces it. Taking the minimum drops
  // rounds slowed by other work on the machine.
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      *sink += f();
    // The clock brackets the whole round, not a single call, so its own cost is spread over all
    // calls: 2000 for the small file, 5 for the large texts.
    double s = std::chrono::duration<double>(Clock::now() - t0).count() / calls;
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main() {
  const std::string settings(kestrelon::testing::kDefaultSettingsFile);
  const std::string big = activity_array(1 << 20);
  std::size_t sink = 0;

  auto ours = [](const std::string& text) {
    // Captures the text by reference, so the string must outlive the closure; main passes named
    // strings only. The parsed tree dies inside the call, so the time includes freeing it. If our
    // parse fails, the call adds 0 to the sink.
    return [&text] {
      auto v = kestrelon::json::parse(text);
      return v ? walk(*v) : 0;
    };
  };
  auto theirs = [](const std::string& text) {
    return [&text] { return walk(nlohmann::json::parse(text)); };
  };

  const double ours_small = best_of(7, 2000, ours(settings), &sink);
  const double theirs_small = best_of(7, 2000, theirs(settings), &sink);
  const double ours_big = best_of(7, 5, ours(big), &sink);
  const double theirs_big = best_of(7, 5, theirs(big), &sink);

  std::printf("settings file: ours %.2f us, nlohmann %.2f us\n", ours_small * 1e6,
              theirs_small * 1e6);
  std::printf("1 MB activity array: ours %.2f ms, nlohmann %.2f ms\n", ours_big * 1e3,
              theirs_big * 1e3);
  // Both documents weigh the same in the figure: the mean of the two ratios.
  const double ratio = (ours_small / theirs_small + ours_big / theirs_big) / 2;
  std::printf("figure json_vs_nlohmann_ratio %.3f ratio\n", ratio);
  std::printf("figure json_settings_parse_us %.2f us\n", ours_small * 1e6);

  // Parse throughput on the largest bodies the local API takes.
  const std::string numbers = number_array(2 << 20);
  const std::string state = game_state(2 << 20);
  const double numbers_s = best_of(7, 5, ours(numbers), &sink);
  const double state_s = best_of(7, 5, ours(state), &sink);
  // The size is set in binary units but the rate is decimal: 2097152 bytes in 10 ms is about 209.7
  // MB/s. The time covers the walk as well as the parse.
  const double numbers_mb_s = numbers.size() / numbers_s / 1e6;
  const double state_mb_s = state.size() / state_s / 1e6;
  std::printf("2 MiB number array: %.1f MB/s; 2 MiB game state: %.1f MB/s\n", numbers_mb_s,
              state_mb_s);
  // The slower of the two documents sets the figure, so a gain on one cannot hide a loss on the
  // other.
  std::printf("figure json_parse_mb_s %.1f MB/s\n", std::min(numbers_mb_s, state_mb_s));
  // Printing the sum makes the walks' results observable, so the compiler cannot drop them.
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
