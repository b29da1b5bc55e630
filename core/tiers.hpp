// The provider tiers: which writer, speaker and transcriber the session uses.
//
// Each tier travels as an object tagged by `kind`; the variants that reach a provider
// with the user's own key also carry `model`. The tag may stand anywhere among the
// members, so the reader walks them all first and only then looks at `model`, which a
// variant without data ignores whatever it holds. Arrays (the kind, then the data) are
// read too; nothing writes them.
//
// Plain value types and pure functions; safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

enum class WriterKind : std::uint8_t { Hosted = 0, AnthropicByok = 1 };
enum class SpeakerKind : std::uint8_t { Hosted = 0, CartesiaByok = 1, ElevenLabsByok = 2 };
enum class SttTier : std::uint8_t { Auto = 0, Cartesia = 1, OpenAi = 2, ElevenLabs = 3, Local = 4 };

// A variant and, for the variants with data, the model. Two tiers are equal when their
// variants are and, where a model belongs, their models are byte for byte.
template <class Kind>
struct ModelTier {
  Kind kind{};
  // Only meaningful for the variants that carry a model.
  std::string model;

  bool operator==(const ModelTier& other) const;
};

// Which language-model writer writes the lines.
struct WriterTier : ModelTier<WriterKind> {
  static WriterTier hosted() { return {}; }
  static WriterTier anthropic_byok(std::string model) {
    return WriterTier{{WriterKind::AnthropicByok, std::move(model)}};
  }
};

// Which speech service speaks the lines.
struct SpeakerTier : ModelTier<SpeakerKind> {
  static SpeakerTier hosted() { return {}; }
  static SpeakerTier cartesia_byok(std::string model) {
    return SpeakerTier{{SpeakerKind::CartesiaByok, std::move(model)}};
  }
  static SpeakerTier eleven_labs_byok(std::string model) {
    return SpeakerTier{{SpeakerKind::ElevenLabsByok, std::move(model)}};
  }
};

// What each tier type says about itself in JSON and in its error texts.
template <class T>
struct TierInfo;

template <>
struct TierInfo<WriterTier> {
  using Kind = WriterKind;
  static constexpr std::string_view name = "WriterTier";
  static constexpr std::array<std::string_view, 2> kinds{"hosted", "anthropic_byok"};
  static constexpr std::array<std::string_view, 2> variants{"Hosted", "AnthropicByok"};
  static constexpr std::array<bool, 2> has_model{false, true};
};

template <>
struct TierInfo<SpeakerTier> {
  using Kind = SpeakerKind;
  static constexpr std::string_view name = "SpeakerTier";
  static constexpr std::array<std::string_view, 3> kinds{"hosted", "cartesia_byok",
                                                         "eleven_labs_byok"};
  static constexpr std::array<std::string_view, 3> variants{"Hosted", "CartesiaByok",
                                                            "ElevenLabsByok"};
  static constexpr std::array<bool, 3> has_model{false, true, true};
};

template <>
struct TierInfo<SttTier> {
  using Kind = SttTier;
  static constexpr std::string_view name = "SttTier";
  static constexpr std::array<std::string_view, 5> kinds{"auto", "cartesia", "open_ai",
                                                         "eleven_labs", "local"};
  static constexpr std::array<std::string_view, 5> variants{"Auto", "Cartesia", "OpenAi",
                                                            "ElevenLabs", "Local"};
  static constexpr std::array<bool, 5> has_model{false, false, false, false, false};
};

template <class Kind>
bool ModelTier<Kind>::operator==(const ModelTier& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind{}) return true;  // the first variant of both model tiers is Hosted
  return model == other.model;
}

constexpr std::string_view writer_kind_name(WriterKind k) {
  return TierInfo<WriterTier>::kinds[static_cast<std::size_t>(k)];
}
constexpr std::string_view speaker_kind_name(SpeakerKind k) {
  return TierInfo<SpeakerTier>::kinds[static_cast<std::size_t>(k)];
}
constexpr std::string_view stt_tier_name(SttTier t) {
  return TierInfo<SttTier>::kinds[static_cast<std::size_t>(t)];
}

// Readers of parsed values (the settings command's argument).
json::Result<WriterTier> read_writer_tier_value(const json::Value& value);
json::Result<SpeakerTier> read_speaker_tier_value(const json::Value& value);
json::Result<SttTier> read_stt_tier_value(const json::Value& value);

namespace tiers_detail {

// The variant read and its model, before it is turned into the tier type.
struct RawTier {
  std::size_t kind = 0;
  std::string model;
};

template <class Info, class In>
json::Result<std::size_t> read_kind(In& in, const json::Token& t) {
  using json::Tok;
  if (t.tok != Tok::String) {
    return std::unexpected(json::type_error(in, t, "variant identifier"));
  }
  for (std::size_t i = 0; i < Info::kinds.size(); ++i) {
    if (Info::kinds[i] == t.s) return i;
  }
  return std::unexpected(in.error("unknown variant `" + std::string(t.s) + "`, expected " +
                                  json::expected_names(Info::kinds)));
}

template <class Info, class In>
json::Result<void> read_object(In& in, RawTier& out) {
  using json::Tok;
  std::optional<std::size_t> kind;
  // `model` members are only looked at once the variant is known: keep what the first
  // one held (or the error it gives) and whether a second one came.
  std::optional<json::Result<std::string>> model;
  std::optional<json::Error> second_model;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "kind") {
      if (kind) return std::unexpected(in.error("duplicate field `kind`"));
      in.push_key("kind");
      auto t = in.next();
      if (!t) return std::unexpected(t.error());
      auto k = read_kind<Info>(in, *t);
      if (!k) return std::unexpected(k.error());
      in.pop();
      kind = *k;
    } else if (**key == "model") {
      if (model) {
        if (!second_model) second_model = in.error("duplicate field `model`");
        if (auto r = in.skip(); !r) return r;
        continue;
      }
      auto t = in.next();
      if (!t) return std::unexpected(t.error());
      if (t->tok == Tok::String) {
        model = std::string(t->s);
      } else {
        model = std::unexpected(json::type_error(in, *t, "a string"));
        // Pass over the rest of a container that stood in the model's place.
        json::Value ignored;
        if (auto r = json::Codec<json::Value>::read(in, *t, ignored); !r) return r;
      }
    } else if (auto r = in.skip(); !r) {
      return r;
    }
  }
  if (!kind) return std::unexpected(in.error("missing field `kind`"));
  out.kind = *kind;
  if (!Info::has_model[*kind]) return {};
  if (!model) return std::unexpected(in.error("missing field `model`"));
  if (!*model) return std::unexpected(model->error());
  if (second_model) return std::unexpected(*second_model);
  out.model = std::move(**model);
  return {};
}

template <class Info, class In>
json::Result<void> read_array(In& in, RawTier& out) {
  auto more = in.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(in.error("missing field `kind`"));
  in.push_key("kind");
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  auto kind = read_kind<Info>(in, *t);
  if (!kind) return std::unexpected(kind.error());
  in.pop();
  out.kind = *kind;
  const std::size_t wanted = Info::has_model[*kind] ? 1 : 0;
  std::size_t given = 0;
  for (;;) {
    more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (given < wanted) {
      auto m = in.next();
      if (!m) return std::unexpected(m.error());
      if (auto r = json::Codec<std::string>::read(in, *m, out.model); !r) return r;
    } else if (auto r = in.skip(); !r) {
      return r;
    }
    ++given;
  }
  if (given < wanted) {
    return std::unexpected(in.error("invalid length 0, expected struct variant " +
                                    std::string(Info::name) +
                                    "::" + std::string(Info::variants[*kind]) + " with 1 element"));
  }
  if (given > wanted) {
    return std::unexpected(in.error(
        "invalid length " + std::to_string(given) + ", expected " + std::to_string(wanted) +
        (wanted == 1 ? " element in sequence" : " elements in sequence")));
  }
  return {};
}

template <class Info, class In>
json::Result<void> read_raw(In& in, const json::Token& t, RawTier& out) {
  using json::Tok;
  if (t.tok == Tok::Object) return read_object<Info>(in, out);
  if (t.tok == Tok::Array) return read_array<Info>(in, out);
  return std::unexpected(
      json::type_error(in, t, "internally tagged enum " + std::string(Info::name)));
}

template <class Info, class Out>
void write_raw(Out& w, std::size_t kind, const std::string& model) {
  w.begin_object();
  w.key("kind");
  w.string(Info::kinds[kind]);
  if (Info::has_model[kind]) {
    w.key("model");
    w.string(model);
  }
  w.end_object();
}

}  // namespace tiers_detail

// The tiers as fields of records (the settings): read from text or values, written with
// `kind` first and `model` second.
template <class T>
requires(std::is_base_of_v<ModelTier<typename TierInfo<T>::Kind>, T>) struct json::Codec<T> {
  using Info = TierInfo<T>;
  template <class In>
  static Result<void> read(In& in, const Token& t, T& out) {
    tiers_detail::RawTier raw;
    if (auto r = tiers_detail::read_raw<Info>(in, t, raw); !r) return r;
    out.kind = static_cast<typename Info::Kind>(raw.kind);
    out.model = std::move(raw.model);
    return {};
  }
  template <class Out>
  static void write(Out& w, const T& v) {
    tiers_detail::write_raw<Info>(w, static_cast<std::size_t>(v.kind), v.model);
  }
};

template <>
struct json::Codec<SttTier> {
  using Info = TierInfo<SttTier>;
  template <class In>
  static Result<void> read(In& in, const Token& t, SttTier& out) {
    tiers_detail::RawTier raw;
    if (auto r = tiers_detail::read_raw<Info>(in, t, raw); !r) return r;
    out = static_cast<SttTier>(raw.kind);
    return {};
  }
  template <class Out>
  static void write(Out& w, SttTier v) {
    tiers_detail::write_raw<Info>(w, static_cast<std::size_t>(v), {});
  }
};

}  // namespace kestrelon
