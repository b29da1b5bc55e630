/*
 * Translates between JSON values and the link's own terms, holding no state between calls. The
 * order comes from the exchange itself: the Hello yields the salt and challenge, the proof made
 * from them goes into the Identify text, and requests follow once Identified arrives. Each request
 * carries an id, by which its response is later picked out of the incoming messages. The readers
 * accept a value of any shape and fall back to defaults or an empty result.
 */
#include "net/obs_messages.hpp"

#include <array>

#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace kestrelon::net {

namespace {

bool op_is(const json::Value& message, std::uint64_t op) {
  const json::Value* v = message.find("op");
  // The kind is tested before the value is read, so a text "0" or a float 0.0 does not count as op
  // 0.
  return v && v->kind() == json::Kind::UInt && v->as_uint() == op;
}

const json::Value* data_of(const json::Value& message) {
  const json::Value* d = message.find("d");
  return d && d->is_object() ? d : nullptr;
}

std::string string_at(const json::Value* object, std::string_view key) {
  if (!object) return {};
  const json::Value* v = object->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Hashes a followed directly by b, with no separator. A 32-byte digest encodes to 44 characters,
// padding included.
std::string sha256_base64(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    size = 0;
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

}  // namespace

std::expected<ObsHello, std::string> read_obs_hello(const json::Value& message) {
  if (!op_is(message, 0)) return std::unexpected(std::string("expected Hello"));
  ObsHello hello;
  const json::Value* d = data_of(message);
  if (d) {
    // An empty version says nothing either; the link shows the version to the user.
    if (std::string version = string_at(d, "obsWebSocketVersion"); !version.empty()) {
      hello.version = std::move(version);
    }
    // The mere presence of the entry asks for a proof. With "authentication":1 the flag is set and
    // both texts stay empty.
    if (const json::Value* auth = d->find("authentication")) {
      hello.auth_required = true;
      hello.salt = string_at(auth, "salt");
      hello.challenge = string_at(auth, "challenge");
    }
  }
  return hello;
}

std::string obs_identify_text(const std::optional<std::string>& authentication) {
  json::Object d;
  if (authentication) d.set("authentication", *authentication);
  d.set("eventSubscriptions", 0);
  d.set("rpcVersion", 1);
  json::Object message;
  message.set("d", std::move(d));
  message.set("op", 1);
  return json::write(json::Value(std::move(message)));
}

bool is_obs_identified(const json::Value& message) {
  return op_is(message, 2);
}

std::string obs_request_text(std::string_view request_type, std::string_view request_id,
                             const json::Value& request_data) {
  json::Object d;
  d.set("requestData", request_data);
  d.set("requestId", std::string(request_id));
  d.set("requestType", std::string(request_type));
  json::Object message;
  message.set("d", std::move(d));
  message.set("op", 6);
  return json::write(json::Value(std::move(message)));
}

std::string obs_request_id(std::uint64_t n) {
  return "ks-" + std::to_string(n);
}

// The outer optional says whether the message answers this request, the inner expected how the
// request went. A caller can therefore go on reading after an empty result, but must treat an
// inner error as final for this id.
std::optional<std::expected<json::Value, std::string>> match_obs_response(
    const json::Value& message, std::string_view request_id, std::string_view request_type) {
  if (!op_is(message, 7)) return std::nullopt;
  const json::Value* d = data_of(message);
  if (!d) return std::nullopt;
  const json::Value* id = d->find("requestId");
  if (!id || !id->is_string() || id->as_string() != request_id) return std::nullopt;
  const json::Value* status = d->find("requestStatus");
  const json::Value* result = status ? status->find("result") : nullptr;
  // Success needs a boolean true. A missing status, or the text "true", counts as a refusal.
  if (result && result->is_bool() && result->as_bool()) {
    const json::Value* data = d->find("responseData");
    return std::expected<json::Value, std::string>(data ? *data : json::Value());
  }
  const json::Value* comment = status ? status->find("comment") : nullptr;
  std::string text(request_type);
  text += ": ";
  text += comment && comment->is_string() ? comment->as_string() : std::string("request failed");
  return std::expected<json::Value, std::string>(std::unexpect, std::move(text));
}

std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge) {
  // The second hash takes the Base64 text of the first digest, not its raw bytes.
  const std::string secret = sha256_base64(password, salt);
  return sha256_base64(secret, challenge);
}

}  // namespace kestrelon::net
