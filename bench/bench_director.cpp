// The co-host's own work per line: pushing a batch of three moments into the director,
// releasing them, and building both prompts for the writer. Prints the median cost of one
// such line in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/director.hpp"
#include "core/prompt.hpp"

namespace {

using namespace kestrelon;
using Steady = std::chrono::steady_clock;

Persona persona() {
  Persona p;
  p.id = "naturalist";
  p.name = "The Naturalist";
  p.tagline = "Hushed wonder at the wildlife of the lobby";
  p.role =
      "You are The Naturalist, a softly spoken documentary narrator who watches the player as if "
      "observing a rare creature in its habitat. You marvel at small things, treat every blunder "
      "as a fascinating behaviour and every triumph as a once-in-a-lifetime sighting.";
  p.tone = {"Hushed, reverent, curious", "Dry understatement for disasters",
            "Short observations, never lectures", "Speak of the player in the third person"};
  p.vocabulary = {"specimen", "habitat", "remarkable", "instinct", "the herd", "nature"};
  p.never = {"shout", "use modern slang", "break character"};
  p.samples = {"[whispers] Remarkable. The specimen has found a door.",
               "[softly] And there, the herd scatters.",
               "[gravely] Nature is not kind to the careless."};
  p.favourite_tags = {"[whispers]", "[softly]"};
  p.temperature = 0.9f;
  return p;
}

GamePreset preset() {
  GamePreset g;
  g.id = "extraction-shooter";
  g.name = "Extraction";
  g.description = "A tense extraction shooter where raiders loot a hostile map and try to leave";
  g.player_term = "raiders";
  g.context_notes = "Losing the backpack on death is the worst outcome.";
  // Each id becomes both the key and the text of its entry, so "loot" maps to "The raider loots".
  // The three ids that main puts in its batch, kill, loot and custom, must stay in this list, or
  // the director is handed events that the preset does not define.
  const char* ids[] = {"kill",     "killed",   "extract", "loot",   "quiet",  "headshot",
                       "teamwipe", "sneaking", "fail",    "clutch", "custom", "betrayal"};
  for (const char* id : ids) {
    g.events[id] = EventDef{std::string("The raider ") + id + "s", std::nullopt, std::nullopt,
                            std::string("Combat")};
  }
  return g;
}

MomentItem moment(const char* id, Priority priority, const char* detail) {
  MomentItem m;
  m.event_id = id;
  m.priority = priority;
  // A null detail leaves the field as MomentItem sets it, so a moment without detail can be told
  // from one with an empty string.
  if (detail) m.detail = detail;
  m.id = new_uuid();
  m.source = TriggerSource::hotkey;
  return m;
}

}  // namespace

int main() {
  const Persona p = persona();
  const GamePreset g = preset();
  const PromptOptions options{{Situation::squad, Situation::endgame}, 30, false, Vibe::hype};
  // Built once before the clock starts, so making the ids is not timed. Every pass pushes copies
  // that carry the same three ids.
  const std::vector<MomentItem> batch{moment("kill", Priority::high, "two at once"),
                                      moment("loot", Priority::normal, nullptr),
                                      moment("custom", Priority::normal, "did you see that")};

  Director d(1.0f);
  // No pacing gap, so that every pass releases a batch.
  d.base_gap = Duration::zero();
  // Done before the first round, so that the first timed pass does not start from a director that
  // has spoken nothing yet.
  for (int i = 0; i < 5; ++i)
    mark_spoken(d, "[whispers] The specimen pauses, uncertain.");

  // An odd number of rounds leaves one true middle value: index 9 / 2 = 4 has four results on
  // either side once sorted.
  constexpr int kRounds = 9;
  constexpr int kLines = 4000;
  std::vector<double> per_line_us;
  // Adding up the prompt sizes uses the results, so the compiler cannot drop the work being timed.
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Steady::now();
    for (int i = 0; i < kLines; ++i) {
      // One reading of the director's own clock serves all three moments, so they count as queued
      // at the same instant.
      const auto now = d.clock->now();
      for (const auto& m : batch) {
        // The batch is const and reused, so each push moves from a fresh copy. The copying is part
        // of the measured time.
        MomentItem item = m;
        item.queued_at = now;
        director_push(d, std::move(item), g.events);
      }
      MomentBatch next = director_next(d, g.events);
      const auto* released = next.batch();
      // Without a released batch there would be no prompts to build, so the run ends with status 1
      // and prints no figure.
      if (!released) return 1;
      const std::string system = build_system_prompt(options, p, g);
      const std::string user =
          build_user_prompt(released->text, recent_lines(d), recent_event_ids(d));
      sink += system.size() + user.size();
      // Comes after the prompts are built, so this line can only affect the prompts of later
      // passes.
      mark_spoken(d, "[softly] And so the herd moves on.");
    }
    // A round's time is shared over its 4000 lines: 80 000 us would give 20 us per line.
    const std::chrono::duration<double, std::micro> took = Steady::now() - start;
    per_line_us.push_back(took.count() / kLines);
  }
  std::sort(per_line_us.begin(), per_line_us.end());
  // A mean over all 36 000 passes, with the fraction dropped by integer division.
  std::printf("prompt bytes per line %zu\n", sink / (kRounds * kLines));
  std::printf("figure director_and_prompts_us %.2f us\n", per_line_us[kRounds / 2]);
  return 0;
}
