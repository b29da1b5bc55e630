/*
 * Turns the live client's parsed documents into moments for the streamer. find_lol_team fills the
 * state with the active player, the roster and the team; parse_lol_events then picks the events
 * whose id has not been reached yet and passes them in list order to moment_of, which words them.
 * Kills need the active player, aces and structures need the team, and objectives need a killer
 * found in the roster. Names from both documents go through the same normalisation, so they can be
 * compared directly.
 */
#include "integrations/games/lol_events.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// The C library's case table for Unicode, independent of the process's own locale.
locale_t unicode_locale() {
  // Created once and kept for the life of the process. newlocale gives null when the locale is not
  // available, and lower_unicode has to cope with that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Unicode lower case: the C library's one-to-one mapping, plus the one character whose
// full mapping is longer (capital I with dot above).
std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Char c = utf8::decode_at(text, i);
    i += c.len;
    // ASCII is handled without the locale, so plain names still fold when it is null: 'K' (75)
    // becomes 75 + 32 = 107, 'k'.
    if (c.cp < 0x80) {
      out += static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + ('a' - 'A') : c.cp);
    } else if (c.cp == 0x130) {
      // A plain i followed by the combining dot above (U+0307), two code points that towlower_l
      // could not return as one.
      out += "i\xCC\x87";
    } else if (loc != static_cast<locale_t>(nullptr)) {
      utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.cp), loc)));
    } else {
      // Without the locale other characters stay as they are, so such names match only when their
      // case agrees.
      utf8::append(out, c.cp);
    }
  }
  return out;
}

// A member's text, empty when it is missing or not a string.
std::string text_of(const json::Value& object, std::string_view key) {
  // The callers check that the value is an object before they come here.
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Accepts both integer kinds of the parser. Text such as "2", fractions and unsigned values above
// the int64 maximum give nothing.
std::optional<std::int64_t> integer_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return std::nullopt;
}

// An event without a usable id gets -1. Since the start id is never below 0, such an event is
// never reported.
std::int64_t event_id(const json::Value& event) {
  if (!event.is_object()) return -1;
  return integer_of(event.find("EventID")).value_or(-1);
}

// The highest id plus one, held at the largest id rather than wrapping.
std::int64_t after(std::int64_t id) {
  return id == std::numeric_limits<std::int64_t>::max() ? id : id + 1;
}

// The prefixes are case-sensitive: "Turret_T2_L_03_A" becomes "a tower", while "turret_T2" is
// shown as it stands, like a player's name.
std::string killer_display(const std::string& killer) {
  if (killer.starts_with("Turret_")) return "a tower";
  if (killer.starts_with("Minion_")) return "minions";
  if (killer.starts_with("SRU_")) return "a jungle monster";
  return killer;
}

// A missing or non-integer streak counts as 2; a number outside 2 to 5, such as 1 or 6, gives
// "Multi".
std::string streak_word(const json::Value& event) {
  switch (integer_of(event.find("KillStreak")).value_or(2)) {
    case 2:
      return "Double";
    case 3:
      return "Triple";
    case 4:
      return "Quadra";
    case 5:
      return "Penta";
    default:
      return "Multi";
  }
}

// The side that owns the structure, read from its name: "Turret_T1_C_05_A" is ORDER's,
// "Barracks_T2_L1" is CHAOS's. A name with neither mark gives no side, and so no moment.
std::optional<std::string> structure_side(const json::Value& event, std::string_view key) {
  const std::string name = text_of(event, key);
  if (name.find("_T1_") != std::string::npos) return "ORDER";
  if (name.find("_T2_") != std::string::npos) return "CHAOS";
  return std::nullopt;
}

std::string stolen_suffix(const json::Value& event) {
  return utf8::ascii_iequals(text_of(event, "Stolen"), "true") ? ", stolen" : "";
}

// `event` points at string literals only, so it needs no owner; the context is moved out into the
// GameMoment.
struct Moment {
  const char* event;
  std::string context;
};

// The killer must be in the roster, so a monster or an unknown name yields nothing. When the
// streamer's own team is unknown, a listed killer is worded as the enemy.
std::optional<Moment> objective(const LolState& state, const json::Value& event,
                                const std::string& what) {
  auto killer_team = state.roster.find(normalise_lol_name(text_of(event, "KillerName")));
  if (killer_team == state.roster.end()) return std::nullopt;
  const bool ours = state.team && *state.team == killer_team->second;
  const std::string suffix = stolen_suffix(event);
  return Moment{"objective", ours ? fmt::format("Your team took {}{}.", what, suffix)
                                  : fmt::format("The enemy took {}{}.", what, suffix)};
}

std::optional<Moment> structure(const LolState& state, const json::Value& event,
                                std::string_view key, std::string_view what) {
  if (!state.team) return std::nullopt;
  const std::optional<std::string> side = structure_side(event, key);
  if (!side) return std::nullopt;
  // The side is the owner's, so a match with the streamer's team means a loss.
  return Moment{"objective", *side == *state.team ? fmt::format("Your team lost a {}.", what)
                                                  : fmt::format("Your team destroyed a {}.", what)};
}

std::optional<Moment> moment_of(LolState& state, const json::Value& event,
                                const std::string& name) {
  if (name == "ChampionKill") {
    // Any champion's kill uses up first blood, so the flag is set before checking who was
    // involved. If Foe kills Buddy first, the streamer's next kill carries no prefix.
    const bool first_blood_before = state.first_blood_taken;
    state.first_blood_taken = true;
    if (is_active_player(state, text_of(event, "KillerName"))) {
      return Moment{"kill",
                    fmt::format("{}Took down {}.", first_blood_before ? "" : "First blood! ",
                                text_of(event, "VictimName"))};
    }
    if (is_active_player(state, text_of(event, "VictimName"))) {
      return Moment{"killed",
                    fmt::format("Killed by {}.", killer_display(text_of(event, "KillerName")))};
    }
    return std::nullopt;
  }
  if (name == "Multikill") {
    if (!is_active_player(state, text_of(event, "KillerName"))) return std::nullopt;
    return Moment{"multikill", fmt::format("{} kill!", streak_word(event))};
  }
  if (name == "Ace") {
    if (!state.team) return std::nullopt;
    if (text_of(event, "AcingTeam") == *state.team) {
      return Moment{"ace", "Your team aced the enemy team."};
    }
    return Moment{"teamwipe", "Your team got aced."};
  }
  if (name == "TurretKilled") return structure(state, event, "TurretKilled", "tower");
  if (name == "InhibKilled") return structure(state, event, "InhibKilled", "inhibitor");
  if (name == "DragonKill") {
    return objective(state, event,
                     fmt::format("the {} drake", lower_unicode(text_of(event, "DragonType"))));
  }
  if (name == "HeraldKill") return objective(state, event, "the Rift Herald");
  if (name == "BaronKill") return objective(state, event, "Baron Nashor");
  if (name == "HordeKill") return objective(state, event, "a void grub");
  if (name == "AtakhanKill") return objective(state, event, "Atakhan");
  if (name == "GameEnd") {
    if (utf8::ascii_iequals(text_of(event, "Result"), "win")) {
      return Moment{"victory", "Victory. The enemy Nexus is down."};
    }
    // Everything but the text "win" in any case ends up here, a missing or non-text result
    // included.
    return Moment{"defeat", "Defeat. The Nexus fell."};
  }
  return std::nullopt;
}

}  // namespace

std::string normalise_lol_name(std::string_view name) {
  const std::size_t hash = name.find('#');
  // Cut before trimming, so that the space in " faker #other" goes too and "faker" is left.
  if (hash != std::string_view::npos) name = name.substr(0, hash);
  return lower_unicode(utf8::trim(name));
}

void find_lol_team(LolState& state, std::string_view active_name, const json::Value& players) {
  state.active_player = normalise_lol_name(active_name);
  // Players of an earlier list must not remain, or their names would still count as listed
  // killers.
  state.roster.clear();
  if (players.is_array()) {
    for (const json::Value& player : players.as_array()) {
      if (!player.is_object()) continue;
      const std::string team = text_of(player, "team");
      // A player is entered under each name form given, so an event may use any of them; forms
      // that normalise alike share one entry.
      for (std::string_view key : {"riotId", "riotIdGameName", "summonerName"}) {
        const std::string name = text_of(player, key);
        // A missing name is skipped, as an empty key would match events that carry no KillerName.
        // A missing team is stored as empty text, and the player still counts as listed.
        if (!name.empty()) state.roster[normalise_lol_name(name)] = team;
      }
    }
  }
  auto found = state.roster.find(*state.active_player);
  if (found != state.roster.end()) {
    state.team = found->second;
  } else {
    // Drops the team of an earlier list, which would otherwise decide who won or lost a structure.
    state.team.reset();
  }
}

bool is_active_player(const LolState& state, std::string_view name) {
  // A missing KillerName or VictimName reads as empty text and must not count as the streamer.
  if (name.empty() || !state.active_player) return false;
  return normalise_lol_name(name) == *state.active_player;
}

std::vector<GameMoment> parse_lol_events(LolState& state, const json::Value& event_data) {
  const json::Value* events = event_data.is_object() ? event_data.find("Events") : nullptr;
  if (!events || !events->is_array() || events->as_array().empty()) {
    // An empty or absent list before any baseline sets it to 0, so all events with an id that
    // follow are news. Once a baseline exists, such a document changes nothing.
    if (!state.next_event_id) {
      state.next_event_id = 0;
      state.first_blood_taken = false;
    }
    return {};
  }
  const json::Array& list = events->as_array();
  // Taken over the whole list, so the result does not depend on the events being in id order.
  std::int64_t highest = -1;
  for (const json::Value& e : list)
    highest = std::max(highest, event_id(e));

  if (!state.next_event_id) {
    // With ids 0, 4 and 9 the next id becomes 10 and nothing is reported; a list without usable
    // ids gives 0.
    state.next_event_id = after(highest);
    state.first_blood_taken = std::any_of(list.begin(), list.end(), [](const json::Value& e) {
      return e.is_object() && text_of(e, "EventName") == "ChampionKill";
    });
    return {};
  }
  std::int64_t start = *state.next_event_id;
  // A list that ends below what was already seen belongs to a new game. With 50 expected and a
  // highest id of 1, 2 < 50 starts again at 0. The same list polled twice gives 10 < 10 and is no
  // restart.
  if (after(highest) < start) {
    state.first_blood_taken = false;
    start = 0;
  }
  std::vector<GameMoment> moments;
  for (const json::Value& e : list) {
    if (!e.is_object() || event_id(e) < start) continue;
    const json::Value* name = e.find("EventName");
    if (!name || !name->is_string()) continue;
    if (std::optional<Moment> m = moment_of(state, e, name->as_string())) {
      moments.push_back(GameMoment{m->event, std::move(m->context)});
    }
  }
  // Events that gave no moment are passed as well and are not looked at again. After a restart
  // `start` is 0, so the value can drop, as from 50 to 2.
  state.next_event_id = std::max(after(highest), start);
  return moments;
}

}  // namespace kestrelon
