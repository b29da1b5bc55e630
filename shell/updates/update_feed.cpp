/*
 * Decides whether a feed document offers a release newer than the running one, and picks out this
 * platform's package. The version is compared first, and the date, notes and package are looked at
 * only when it is newer. A feed that cannot be used gives an error text, while one that is not
 * newer gives an empty optional, which is no error. The package's signature is only carried along
 * as text here; nothing in this code verifies it.
 */
#include "shell/updates/update_feed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "net/url.hpp"

namespace kestrelon {

namespace {

// A version that parsed has at least one number. An empty `pre` means a release.
struct ParsedVersion {
  std::vector<std::uint64_t> numbers;
  std::string pre;
};

// Cuts off the pre-release part, then build metadata, then reads the numbers: "v0.2.0-beta+5"
// gives 0, 2, 0 and "beta".
std::optional<ParsedVersion> parse_version(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  ParsedVersion v;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  // Build metadata ("+...") does not order versions.
  if (const std::size_t plus = v.pre.find('+'); plus != std::string::npos) v.pre.resize(plus);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos)
    text = text.substr(0, plus);
  // Reads one number a turn. An empty part is refused, so "", "0..1" and "1." are not versions.
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character that is no digit and reports a number too large for
    // 64 bits, so the whole part must have been used without an error.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

// The address and the signature are left out of the page's form, and a missing date is written as
// null.
json::Value found_update_value(const FoundUpdate& update) {
  json::Object out;
  out.set("version", update.version);
  out.set("date", update.date ? json::Value(*update.date) : json::Value());
  out.set("body", update.notes);
  return out;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The shorter version is filled up with zeros, so "1.0.0" equals "1", and "0.2" is newer than
  // "0.1.11" at its second number.
  const std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    const std::uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers a release is newer than its pre-releases, and two pre-releases compare as
  // plain text.
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

std::expected<std::optional<FoundUpdate>, std::string> read_update_feed(std::string_view text,
                                                                        std::string_view current,
                                                                        std::string_view platform) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("the update feed is not valid JSON: " + doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("the update feed is not an object"));
  // A value of the wrong type counts as missing, so a numeric version is reported as no version.
  auto text_of = [&](const json::Value& in, std::string_view key) -> std::optional<std::string> {
    const json::Value* v = in.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto version = text_of(*doc, "version");
  if (!version) return std::unexpected(std::string("the update feed has no version"));
  auto order = compare_versions(*version, current);
  if (!order) return std::unexpected("the update feed's version is not a version: " + *version);
  // Returning here means that an old release is no error even when its package is missing or
  // malformed.
  if (*order <= 0) return std::optional<FoundUpdate>();

  FoundUpdate found;
  found.version = *version;
  // Absent, null and empty all mean no date; any other type is an error.
  if (const json::Value* d = doc->find("date"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return std::unexpected(std::string("the update feed's date is not text"));
    if (!d->as_string().empty()) found.date = d->as_string();
  }
  if (const json::Value* n = doc->find("notes"); n != nullptr && !n->is_null()) {
    if (!n->is_string())
      return std::unexpected(std::string("the update feed's notes are not text"));
    found.notes = n->as_string();
  }
  // A "packages" that is not an object is treated like one without this platform.
  const json::Value* packages = doc->find("packages");
  const json::Value* package =
      packages != nullptr && packages->is_object() ? packages->find(platform) : nullptr;
  if (package == nullptr || !package->is_object())
    return std::unexpected("the release " + found.version + " has no package for " +
                           std::string(platform));
  auto url = text_of(*package, "url");
  auto signature = text_of(*package, "signature");
  if (!url) return std::unexpected(std::string("the update feed's package has no url"));
  if (!signature) return std::unexpected(std::string("the update feed's package has no signature"));
  // The error text tells a websocket address, which does parse, from one that parse_url refuses.
  if (auto parsed = net::parse_url(*url); !parsed || parsed->websocket())
    return std::unexpected("the update package's address is not usable: " +
                           (parsed ? std::string("not an http address") : parsed.error()));
  found.url = *url;
  found.signature = *signature;
  return std::optional<FoundUpdate>(std::move(found));
}

}  // namespace kestrelon
