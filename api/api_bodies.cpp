#include "api/api_bodies.hpp"

namespace kestrelon {

namespace {

// The array form of a body. Unlike the settings, the bodies want all their values up to
// the last one that has no default (the trigger's four may each be null), and name a
// surplus differently.
template <class R>
json::Result<void> read_body_array(json::TextIn& in, std::size_t needed, R& out) {
  using Fields = json::Codec<R>;
  std::size_t given = 0;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (given < Fields::N) {
      if (auto r = Fields::read_field(in, given, out); !r) return r;
    } else if (auto r = in.skip(); !r) {
      return r;
    }
    ++given;
  }
  if (given < needed) {
    return std::unexpected(in.error("invalid length " + std::to_string(given) + ", expected " +
                                    Fields::expecting_text() + " with " + std::to_string(needed) +
                                    (needed == 1 ? " element" : " elements")));
  }
  if (given > Fields::N) {
    return std::unexpected(
        in.error("invalid length " + std::to_string(given) + ", expected fewer elements in array"));
  }
  return {};
}

template <class R>
json::Result<R> read_body(std::string_view text, std::size_t needed_in_array) {
  json::TextIn in(text);
  R out{};
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  if (t->tok == json::Tok::Array) {
    if (auto r = read_body_array(in, needed_in_array, out); !r) return std::unexpected(r.error());
  } else if (auto r = json::Codec<R>::read(in, *t, out); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class E>
json::Result<void> query_enum(std::string_view value, std::optional<E>& out) {
  if (auto e = json::enum_from_name<E>(value)) {
    out = *e;
    return {};
  }
  return std::unexpected(json::Error{"unknown variant `" + std::string(value) + "`, expected " +
                                     json::expected_names(json::Enum<E>::names)});
}

}  // namespace

json::Result<TriggerParams> read_trigger_body(std::string_view text) {
  return read_body<TriggerParams>(text, 4);
}

json::Result<TranscriptBody> read_transcript_body(std::string_view text) {
  return read_body<TranscriptBody>(text, 1);
}

json::Result<MuteBody> read_mute_body(std::string_view text) {
  return read_body<MuteBody>(text, 0);
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return json::is_valid_utf8(out) ? out : json::repair_utf8(out);
}

json::Result<TriggerParams> read_trigger_query(std::string_view query) {
  TriggerParams out;
  bool seen[4] = {false, false, false, false};
  constexpr std::string_view keys[4] = {"event", "context", "priority", "source"};
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = url_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    std::size_t i = 0;
    while (i < 4 && keys[i] != key)
      ++i;
    if (i == 4) continue;
    if (seen[i]) return std::unexpected(json::Error{"duplicate field `" + key + "`"});
    seen[i] = true;
    json::Result<void> r;
    switch (i) {
      case 0:
        out.event = std::move(value);
        break;
      case 1:
        out.context = std::move(value);
        break;
      case 2:
        r = query_enum(value, out.priority);
        break;
      default:
        r = query_enum(value, out.source);
        break;
    }
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace kestrelon
