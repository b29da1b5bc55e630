/*
 * Builds a clip's sound and its text pieces. The mix fixes the clip length first, lays in the bed,
 * counts the line's position back from the end, then scales the bed and adds the line last. The
 * text functions walk decoded UTF-8 characters but measure in bytes.
 */
#include "session/clips/clip_mix.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "audio/resample.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

std::vector<float> line_at_clip_rate(std::span<const float> line, std::uint32_t rate) {
  if (rate == kClipRate || line.empty()) return {line.begin(), line.end()};
  auto r = new_resampler(rate, kClipRate);
  if (!r) return {line.begin(), line.end()};
  std::vector<float> out;
  if (auto body = resampler_process(*r, line)) out = std::move(*body);
  // The resampler can hold back its last samples until flushed; without this the end of the speech
  // would be missing.
  if (auto tail = resampler_flush(*r)) out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

}  // namespace

std::vector<float> mix_clip_audio(std::span<const float> line_in, std::uint32_t line_rate,
                                  std::span<const float> bed, std::uint32_t clip_seconds) {
  const std::vector<float> line = line_at_clip_rate(line_in, line_rate);
  const std::size_t L = line.size();
  const std::size_t C = static_cast<std::size_t>(clip_seconds) * kClipRate;
  // The bed's length, capped at clip_seconds, decides unless the line needs more room: a
  // 96000-sample line with no bed gives 96000 + 45600 = 141600.
  const std::size_t O = std::max(std::min(bed.size(), C), L + kClipMinTail);

  std::vector<float> out(O, 0.0f);
  if (bed.size() > O) {
    std::copy(bed.end() - static_cast<std::ptrdiff_t>(O), bed.end(), out.begin());
  } else {
    std::copy(bed.begin(), bed.end(), out.begin());
  }

  // O >= L + 45600, so the line start is never before 16800.
  const std::size_t S = O - L - kClipLineTail;
  const std::size_t E = S + L;
  const double R = static_cast<double>(kClipDuckRamp);
  for (std::size_t j = 0; j < O; ++j) {
    double gain = 0.8;
    if (j + kClipDuckRamp >= S && j < S) {
      // Converted to double before subtracting, since j is below S here and unsigned values would
      // wrap. Halfway, at j = S - 3600, the gain is 0.8 - 0.5 * 3600 / 7200 = 0.55.
      gain = 0.8 - 0.5 * (static_cast<double>(j) - static_cast<double>(S) + R) / R;
    } else if (j >= S && j < E) {
      gain = 0.3;
    } else if (j >= E && j < std::min(O, E + kClipDuckRamp)) {
      gain = 0.3 + 0.5 * static_cast<double>(j - E) / R;
    }
    out[j] = static_cast<float>(out[j] * gain);
  }
  // Only samples under the line are clamped: 0.9 over a 0.9 bed is 0.27 + 0.9 = 1.17, stored as 1.
  for (std::size_t k = 0; k < L && S + k < O; ++k)
    out[S + k] = std::clamp(out[S + k] + line[k], -1.0f, 1.0f);
  return out;
}

std::vector<std::string> wrap_caption(std::string_view text, std::size_t width,
                                      std::size_t max_lines) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8::Char c = utf8::decode_at(text, i);
    if (utf8::is_white_space(c.cp)) {
      i += c.len;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !utf8::is_white_space((c = utf8::decode_at(text, i)).cp))
      i += c.len;
    const std::string_view word = text.substr(start, i - start);
    if (current.empty()) {
      // The 1 is the joining space: 9 bytes and a 4-byte word just fit a width of 14.
      current = word;
    } else if (current.size() + 1 + word.size() > width) {
      lines.push_back(std::move(current));
      current = word;
    } else {
      current += ' ';
      current += word;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));

  if (lines.size() > max_lines && max_lines > 0) {
    lines.resize(max_lines);
    std::string& last = lines.back();
    // The cut keeps whole characters: at width 26, 24 letters and a two-byte one become the 24
    // letters before the ellipsis.
    last.resize(utf8::cut_to_bytes(last, width > 0 ? width - 1 : 0).size());
    last += "\u2026";
  } else if (lines.size() > max_lines) {
    lines.clear();
  }
  return lines;
}

std::string clip_name_part(std::string_view id) {
  std::string s;
  for (std::size_t i = 0; i < id.size();) {
    const utf8::Char ch = utf8::decode_at(id, i);
    const char32_t c = ch.cp;
    i += ch.len;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    s += keep ? static_cast<char>(c) : '-';
  }
  const std::size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of('-') - b + 1);
  // Only ASCII is left here, so cutting by bytes cannot split a character.
  if (s.size() > 32) s.resize(32);
  return s;
}

std::string clip_base_name(std::uint64_t at_ms, std::string_view persona_id) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(at_ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // Flooring drops the milliseconds: 20:01:10.999 is named 200110.
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     clip_name_part(persona_id));
}

}  // namespace kestrelon
